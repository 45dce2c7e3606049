"""A remote worker for the session tests: runs serve_loop with one of the
handlers below and, once the session is over, prints the returned history
on a last line of its own.

usage: serve_worker.py HANDLER INPUT_PATH IDLE_TIMEOUT HEARTBEAT_INTERVAL
"""

import json
import sys
import time

import ostrel.serve as serve


def echo(prompt):
    # One parameter: the two-argument call fails and the prompt comes alone.
    return f"echo: {prompt}"


def slow(prompt):
    time.sleep(0.5)
    for word in ("one", " two", " three"):
        yield word
        time.sleep(0.1)


def flaky(prompt):
    if prompt == "quiet":
        raise ValueError()
    if prompt == "partial":
        yield "so far"
        raise RuntimeError("gave up")
    raise ValueError(f"bad {prompt} \u2014 no")


def recall(prompt, history):
    said = [entry["content"] for entry in history if entry["role"] == "user"]
    return f"{prompt} after {said}"


def main():
    handler, path, idle_timeout, heartbeat = sys.argv[1:]
    serve.HEARTBEAT_INTERVAL = float(heartbeat)
    history = serve.serve_loop(
        globals()[handler],
        idle_timeout=None if idle_timeout == "None" else float(idle_timeout),
        poll_interval=0.05,
        input_path=path,
    )
    print("HISTORY " + json.dumps(history), flush=True)


if __name__ == "__main__":
    main()

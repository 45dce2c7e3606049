"""A streamed session: a worker process runs serve_loop with a small
handler, and this driver appends prompts to the session input file and
shows the marker lines the worker writes, token texts decoded alongside.

Run with --worker PATH, the file is the worker itself."""

import base64
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def answer(prompt, history):
    """The handler: streams its answer word by word after some thought."""
    if "fail" in prompt:
        raise ValueError(f"cannot answer {prompt!r}")
    time.sleep(0.35)
    asked = sum(entry["role"] == "user" for entry in history)
    for word in f"{len(prompt.split())} words, after {asked} earlier prompts".split(" "):
        yield word + " "
        time.sleep(0.02)


def worker(path):
    import ostrel.serve as serve

    serve.HEARTBEAT_INTERVAL = 0.3  # liveness and heartbeat lines come sooner
    history = serve.serve_loop(answer, poll_interval=0.05, input_path=path)
    print("returned " + json.dumps(history), flush=True)


def shown(line):
    """The line with a token's or an error's text decoded next to it."""
    fields = line.split(" ")
    if fields[0] in ("LUMBRA_TOKEN", "LUMBRA_TURN_ERROR") and len(fields) == 3:
        return f"{line:44} {base64.b64decode(fields[2]).decode()!r}"
    return line


def main():
    print("Serve session: a worker runs serve_loop, the driver appends prompts and reads marker lines")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "session_input.jsonl"
        proc = subprocess.Popen([sys.executable, __file__, "--worker", str(path)],
                                stdout=subprocess.PIPE, text=True)

        def read_until(*markers):
            while line := proc.stdout.readline():
                print("   ", shown(line.rstrip("\n")))
                if line.startswith(markers):
                    return
            raise RuntimeError("the worker ended early")

        def send(text):
            print("  >", text.rstrip("\n"))
            with open(path, "a", encoding="utf-8") as file:
                file.write(text)

        read_until("LUMBRA_SESSION_READY")
        send('{"text": "how many words are here", "turn": 1}\n')
        read_until("LUMBRA_TURN_END", "LUMBRA_TURN_ERROR")
        send('{"text": "please fail", "turn": 2}\n')
        read_until("LUMBRA_TURN_END", "LUMBRA_TURN_ERROR")
        time.sleep(0.4)  # idle: a heartbeat
        send("and one more\n")
        read_until("LUMBRA_TURN_END", "LUMBRA_TURN_ERROR")
        send("__STOP__\n")
        read_until("returned")
        proc.wait(10)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(sys.argv[2])
    else:
        main()

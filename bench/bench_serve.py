"""Token lines per second out of serve_loop, for a handler that yields many
short chunks, with standard output a pipe that a reader process drains.
Side by side in one process: the same chunks through a plain Python loop
that writes and flushes the same lines, and through the turn's loop written
in Python (the chunk generator, stopping the liveness thread, keeping the
chunk, the token line written under the output lock)."""

import base64
import os
import subprocess
import sys
import tempfile
import threading
import time

import ostrel.serve as serve

CHUNKS = [f"t{i % 1000}" for i in range(100_000)]
TURN = 1


def token_line(chunk):
    return f"LUMBRA_TOKEN {TURN} {base64.b64encode(chunk.encode('utf-8')).decode('ascii')}"


def through_serve_loop(folder):
    """One session, one turn: the time from the first chunk to the last."""
    path = os.path.join(folder, "input.jsonl")
    times = []

    def handler(prompt):
        times.append(time.perf_counter())
        yield from CHUNKS
        times.append(time.perf_counter())

    def feed():
        time.sleep(0.1)
        with open(path, "a") as file:
            file.write(f'{{"text": "go", "turn": {TURN}}}\n__STOP__\n')

    threading.Thread(target=feed).start()
    serve.serve_loop(handler, poll_interval=0.01, input_path=path)
    return times[1] - times[0]


def plain_loop(lines):
    out = sys.stdout
    start = time.perf_counter()
    for line in lines:
        out.write(line)
        out.flush()
    return time.perf_counter() - start


class PyTurnAlive:
    def __init__(self, turn, interval=None):
        self._turn = turn
        self._interval = 15.0 if interval is None else interval
        self._done = threading.Event()
        self._thread = None

    def stop(self):
        self._done.set()


_emit_lock = threading.Lock()


def _emit(line):
    with _emit_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def _emit_token(turn, chunk):
    if not chunk:
        return
    encoded = base64.b64encode(chunk.encode("utf-8")).decode("ascii")
    _emit(f"LUMBRA_TOKEN {turn} {encoded}")


def _iter_response(response):
    if isinstance(response, str):
        yield response
        return
    for element in response:
        yield element if isinstance(element, str) else str(element)


def python_steps():
    """The turn's loop over its chunks as Python code (the liveness thread
    itself is not started: it waits in its event and costs nothing)."""
    alive = PyTurnAlive(TURN)
    pieces = []
    start = time.perf_counter()
    for chunk in _iter_response(iter(CHUNKS)):
        alive.stop()
        pieces.append(chunk)
        _emit_token(TURN, chunk)
    return time.perf_counter() - start


def best_of_rounds(runs, rounds=7):
    """The best time of each run over interleaved rounds, so that a burst of
    load on the machine hits every variant alike."""
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            best[i] = min(best[i], run())
    return best


def main():
    # The reader reads into one buffer: a reader that allocates per read
    # (os.read) lags behind and the writers time its page faults instead.
    reader = subprocess.Popen(
        [sys.executable, "-c", "import os\nbuf = memoryview(bytearray(1 << 20))\n"
         "while os.readv(0, [buf]): pass"], stdin=subprocess.PIPE)
    console = sys.stdout
    lines = [token_line(chunk) + "\n" for chunk in CHUNKS]
    with tempfile.TemporaryDirectory() as folder:
        sys.stdout = open(reader.stdin.fileno(), "w", encoding="utf-8", closefd=False)
        try:
            native, steps, plain = best_of_rounds(
                [lambda: through_serve_loop(folder), python_steps, lambda: plain_loop(lines)])
        finally:
            sys.stdout.close()
            sys.stdout = console
    reader.stdin.close()
    reader.wait()

    rate = {name: len(CHUNKS) / seconds for name, seconds in
            [("serve_loop", native), ("Python steps", steps), ("plain loop", plain)]}
    print(f"{'token lines per second, pipe drained by a reader':52} {'lines/s':>10} "
          f"{'serve_loop / this':>18}")
    for name, label in [("serve_loop", "serve_loop (C++), handler yielding short chunks"),
                        ("Python steps", "the turn's loop written in Python"),
                        ("plain loop", "plain Python loop: write and flush each line")]:
        print(f"{label:52} {rate[name]:10,.0f} {rate['serve_loop'] / rate[name]:17.2f}x")


if __name__ == "__main__":
    main()

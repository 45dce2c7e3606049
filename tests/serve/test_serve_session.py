"""The session driver's side: a worker process runs serve_loop, the test
appends lines to its input file and checks every byte of its standard
output."""

import base64
import json
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import ostrel

WORKER = Path(__file__).parent / "programs" / "serve_worker.py"


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


class Driver:
    """Starts the worker and reads its standard output line by line."""

    def __init__(self, tmp_path, handler, idle_timeout=None, heartbeat=60.0):
        self.path = tmp_path / "session input.jsonl"
        self.proc = subprocess.Popen(
            [sys.executable, str(WORKER), handler, str(self.path), str(idle_timeout), str(heartbeat)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next(self, timeout=10):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("no line from the worker")
        if line is None:
            pytest.fail(f"the worker ended: {self.proc.stderr.read().decode()}")
        assert line.isascii() and line.endswith(b"\n")
        return line.decode("ascii")[:-1]

    def quiet(self, seconds):
        """True when the worker writes nothing for `seconds`."""
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return True
        self.lines.put(line)
        return False

    def start(self):
        marker, info = self.next().split(" ", 1)
        assert marker == "LUMBRA_SESSION_INFO"
        assert json.loads(info) == {
            "ostrel": ostrel.__version__,
            "python": ".".join(map(str, sys.version_info[:3])),
            "pid": self.proc.pid,
            "input": str(self.path),
        }
        assert list(json.loads(info)) == ["ostrel", "python", "pid", "input"]
        assert " " not in info.replace(str(self.path), "")
        assert self.next() == "LUMBRA_SESSION_READY"
        return self

    def append(self, data):
        with open(self.path, "ab") as file:
            file.write(data if isinstance(data, bytes) else data.encode())

    def next_event(self):
        """The next line that is not a heartbeat."""
        while (line := self.next()).startswith("LUMBRA_HEARTBEAT "):
            pass
        return line

    def history(self):
        line = self.next_event()
        assert line.startswith("HISTORY ")
        assert self.proc.wait(10) == 0
        assert self.lines.get(timeout=10) is None, "no line may follow the end of a session"
        return json.loads(line[len("HISTORY "):])


@pytest.fixture
def driver(tmp_path):
    started = []

    def start(*args, **kwargs):
        started.append(Driver(tmp_path, *args, **kwargs))
        return started[-1].start()

    yield start
    for d in started:
        d.proc.kill()
        d.proc.wait()


def test_prompts_malformed_and_split_lines(driver):
    d = driver("echo")
    assert not d.path.is_symlink() and d.path.read_bytes() == b""
    d.append('{"text": "hi", "turn": 1}\n')
    assert [d.next() for _ in range(3)] == [
        "LUMBRA_TURN_START 1", f"LUMBRA_TOKEN 1 {b64('echo: hi')}", "LUMBRA_TURN_END 1"]

    # Text that is not JSON is a prompt as it stands; a JSON value other than
    # an object is a prompt of its text; blank lines are skipped.
    d.append('{oops words\n\n   \n[1, "x"]\n')
    assert [d.next() for _ in range(6)] == [
        "LUMBRA_TURN_START 0", f"LUMBRA_TOKEN 0 {b64('echo: {oops words')}", "LUMBRA_TURN_END 0",
        "LUMBRA_TURN_START 0", f"LUMBRA_TOKEN 0 {b64("echo: [1, 'x']")}", "LUMBRA_TURN_END 0"]

    # A line written in two halves, split inside a character, counts once whole.
    line = '{"text": "caf\u00e9 \u2603", "turn": -2}\r\n'.encode()
    cut = line.index("\u2603".encode()) + 1
    d.append(line[:cut])
    assert d.quiet(0.4)
    d.append(line[cut:])
    assert [d.next() for _ in range(3)] == [
        "LUMBRA_TURN_START -2", f"LUMBRA_TOKEN -2 {b64('echo: caf\u00e9 \u2603')}", "LUMBRA_TURN_END -2"]

    d.append('{"text": "multi\\nline", "turn": "7"}\n__STOP__\n{"text": "never"}\n')
    assert [d.next() for _ in range(3)] == [
        "LUMBRA_TURN_START 7", f"LUMBRA_TOKEN 7 {b64('echo: multi\nline')}",
        "LUMBRA_TURN_END 7"]
    assert d.history() == [
        {"role": "user", "content": "hi"}, {"role": "assistant", "content": "echo: hi"},
        {"role": "user", "content": "{oops words"},
        {"role": "assistant", "content": "echo: {oops words"},
        {"role": "user", "content": "[1, 'x']"}, {"role": "assistant", "content": "echo: [1, 'x']"},
        {"role": "user", "content": "caf\u00e9 \u2603"},
        {"role": "assistant", "content": "echo: caf\u00e9 \u2603"},
        {"role": "user", "content": "multi\nline"},
        {"role": "assistant", "content": "echo: multi\nline"},
    ]


def test_slow_chunks_follow_liveness_lines(driver):
    d = driver("slow", heartbeat=0.15)
    d.append('{"text": "go", "turn": 4}\n')
    assert d.next_event() == "LUMBRA_TURN_START 4"
    lines = [d.next() for _ in range(6)]
    while lines[-1] != "LUMBRA_TURN_END 4":
        lines.append(d.next())
    # Liveness lines only until the first chunk; then one token line per chunk.
    first_token = next(i for i, line in enumerate(lines) if line.startswith("LUMBRA_TOKEN"))
    assert first_token >= 1 and set(lines[:first_token]) == {"LUMBRA_TURN_ALIVE 4"}
    assert lines[first_token:] == [
        f"LUMBRA_TOKEN 4 {b64('one')}", f"LUMBRA_TOKEN 4 {b64(' two')}",
        f"LUMBRA_TOKEN 4 {b64(' three')}", "LUMBRA_TURN_END 4"]
    # No heartbeat during the turn; the first idle poll after it owes one.
    assert d.next().startswith("LUMBRA_HEARTBEAT ")
    d.append("__STOP__\n")
    assert d.history() == [
        {"role": "user", "content": "go"}, {"role": "assistant", "content": "one two three"}]


def test_failed_turns_are_reported_and_the_session_goes_on(driver):
    d = driver("flaky")
    d.append('{"text": "x", "turn": 1}\n{"text": "quiet", "turn": 2}\n{"text": "partial", "turn": 3}\n')
    assert [d.next() for _ in range(7)] == [
        "LUMBRA_TURN_START 1", f"LUMBRA_TURN_ERROR 1 {b64('bad x \u2014 no')}",
        # An empty message leaves the line ending in its separating space.
        "LUMBRA_TURN_START 2", "LUMBRA_TURN_ERROR 2 ",
        # Chunks sent before the failure stay sent.
        "LUMBRA_TURN_START 3", f"LUMBRA_TOKEN 3 {b64('so far')}",
        f"LUMBRA_TURN_ERROR 3 {b64('gave up')}"]
    d.append('{"stop": true}\n')
    assert d.history() == []


def test_history_heartbeats_and_idle_timeout(driver):
    d = driver("recall", idle_timeout=1.0, heartbeat=0.2)
    d.append('{"text": "first"}\n')
    assert [d.next() for _ in range(3)] == [
        "LUMBRA_TURN_START 0", f"LUMBRA_TOKEN 0 {b64('first after []')}", "LUMBRA_TURN_END 0"]
    # The last turn ends after this (the worker shares the monotonic clock).
    started = time.monotonic()
    d.append('{"text": "second", "turn": 1}\n')
    assert [d.next_event(), d.next(), d.next()] == [
        "LUMBRA_TURN_START 1", f"LUMBRA_TOKEN 1 {b64("second after ['first']")}",
        "LUMBRA_TURN_END 1"]

    # Idle: heartbeats carry the whole seconds of the monotonic clock, then
    # the session ends by itself.
    beats = []
    while (line := d.next()).startswith("LUMBRA_HEARTBEAT "):
        beats.append(int(line.split(" ")[1]))
    ended = time.monotonic()
    assert len(beats) >= 2 and beats == sorted(beats)
    assert int(started) <= beats[0] and beats[-1] <= ended
    assert ended - started >= 0.9
    history = json.loads(line[len("HISTORY "):])
    assert history == [
        {"role": "user", "content": "first"}, {"role": "assistant", "content": "first after []"},
        {"role": "user", "content": "second"},
        {"role": "assistant", "content": "second after ['first']"},
    ]
    assert d.proc.wait(10) == 0

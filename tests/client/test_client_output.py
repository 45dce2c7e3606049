"""What an offloaded call writes on the worker's standard output and error
comes back to the caller's `sys.stdout` and `sys.stderr` before the call
returns, as from a service client that streams a remote run's output back.
Programs run in subprocesses: the relay meets the real streams there."""

import io
import json
import os
import select
import subprocess
import sys
import textwrap

import pytest

from redadara_support import clean_env

PRELUDE = """
import contextlib, io, json, os, sys, time
from ostrel.client import Lumbra


def captured(action):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            value = action()
        except Exception as exc:
            value = f"{type(exc).__name__}: {exc}"
    return [value, out.getvalue(), err.getvalue()]
"""


def run_program(path, *args):
    return subprocess.run([sys.executable, str(path), *args], capture_output=True, text=True,
                          timeout=120, cwd=path.parent, env=clean_env())


def report_of(tmp_path, body):
    """Runs the prelude and `body` as a program and returns its report, the
    one line that reached the program's own standard output."""
    path = tmp_path / "program.py"
    path.write_text(PRELUDE + textwrap.dedent(body))
    proc = run_program(path)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.count("\n") == 1
    return json.loads(proc.stdout)


CALLS = {
    "print": ("""
        def remote():
            print("to", "stdout")
            print("to stderr", file=sys.stderr)
            return 5
        """, [5, "to stdout\n", "to stderr\n"]),
    "bytes": ("""
        def remote():
            os.write(1, b"bad \\xff\\xfe|\\xe2\\x82")
            time.sleep(0.1)  # the euro sign in two reads, most likely
            os.write(1, b"\\xac\\n")
            os.write(2, b"\\xc3(\\n")
        """, [None, "bad \ufffd\ufffd|\u20ac\n", "\ufffd(\n"]),
    "C and a child process": ("""
        def remote():
            import ctypes, subprocess
            subprocess.run(["echo", "from a child"], check=True)
            ctypes.CDLL(None).printf(b"from C %d\\n", 7)
        """, [None, "from a child\nfrom C 7\n", ""]),
    "much output": ("""
        def remote():
            for i in range(20000):
                print(f"line {i:5d}", "x" * 200)
            return "done"
        """, ["done", "".join(f"line {i:5d} {'x' * 200}\n" for i in range(20000)), ""]),
    "time-out": ("""
        def remote():
            print("before the time-out")
            time.sleep(60)
        """, ["TimeoutError: the remote run did not answer in time", "before the time-out\n",
              ""]),
    "worker ends": ("""
        def remote():
            print("last words")
            os._exit(3)
        """, ["RemoteError: the worker process ended (exit code 3)", "last words\n", ""]),
}


@pytest.mark.parametrize("call", CALLS)
def test_a_calls_output_reaches_the_callers_streams(tmp_path, call):
    remote, expected = CALLS[call]
    timeout = 2 if call == "time-out" else 60
    report = report_of(tmp_path, textwrap.dedent(remote) + f"""
with Lumbra(progress=False) as lu:
    lu.run(len, "")  # the worker is up
    first = captured(lambda: lu.run(remote, timeout={timeout}))
    # after a time-out or the worker's end: a new worker, relayed as well
    second = captured(lambda: lu.run(print, "next"))
print(json.dumps([first, second]))
""")
    assert report == [expected, [None, "next\n", ""]]


def test_output_between_calls_and_at_the_workers_end_is_relayed(tmp_path):
    report = report_of(tmp_path, """
def start_writer(size):
    import threading

    def write():
        sys.stdout.write("y" * size)
        print("late")

    print("first")
    sys.writer = threading.Thread(target=write)
    sys.writer.start()  # goes on after the call has returned


def join_writer():
    sys.writer.join()
    print("joined")


def say_goodbye():
    import atexit
    atexit.register(print, "goodbye")


report = []
with Lumbra(progress=False) as lu:
    report.append(captured(lambda: lu.run(start_writer, 1 << 20)))
    report.append(captured(lambda: lu.run(len, "not blocked")))
    report.append(captured(lambda: lu.run(join_writer)))
    lu.run(say_goodbye)
    report.append(captured(lambda: lu.__exit__(None, None, None)))
print(json.dumps(report))
""")
    out = "".join(out for _value, out, _err in report)
    assert out == "first\n" + "y" * (1 << 20) + "late\njoined\ngoodbye\n"
    assert report[1][0] == 11 and report[3] == [False, "goodbye\n", ""]


def test_a_worker_thread_blocked_in_c_with_the_gil_stalls_nothing(tmp_path):
    # Its write fills the pipe while it holds the GIL: the worker can read
    # the next call only once the client has read its output.
    report = report_of(tmp_path, """
def start_writer(size):
    import ctypes, threading

    data = b"z" * size
    sys.writer = threading.Thread(target=ctypes.PyDLL(None).write, args=(1, data, size))
    sys.writer.start()


def join_writer():
    sys.writer.join()


report = []
with Lumbra(progress=False) as lu:
    report.append(captured(lambda: lu.run(start_writer, 1 << 21, timeout=60)))
    report.append(captured(lambda: lu.run(len, bytes(8 << 20), timeout=60)))
    report.append(captured(lambda: lu.run(join_writer, timeout=60)))
print(json.dumps([[value, len(out), err] for value, out, err in report]))
""")
    assert [value for value, _out, _err in report] == [None, 8 << 20, None]
    assert sum(size for _value, size, _err in report) == 1 << 21


def test_threads_get_each_calls_output_whole_and_in_order(tmp_path):
    report = report_of(tmp_path, """
from concurrent.futures import ThreadPoolExecutor


def lines(thread, call):
    for line in range(3):
        print(f"{thread} {call} {line}")


def calls(thread):
    for call in range(5):
        lu.run(lines, thread, call)


with Lumbra(progress=False) as lu:
    def all_threads():
        with ThreadPoolExecutor(4) as pool:
            list(pool.map(calls, range(4)))

    print(json.dumps(captured(all_threads)))
""")
    printed = [line.split() for line in report[1].splitlines()]
    firsts = printed[::3]
    assert printed == [[thread, call, str(line)] for thread, call, _ in firsts
                       for line in range(3)]
    for thread in "0123":
        assert [call for t, call, _ in firsts if t == thread] == list("01234")
    assert len(firsts) == 20


def test_the_callers_streams_are_looked_up_at_each_write(tmp_path):
    report = report_of(tmp_path, """
class Recorder:
    def __init__(self):
        self.calls = []

    def write(self, text):
        self.calls.append(["write", text])
        return len(text)

    def flush(self):
        self.calls.append(["flush"])


def remote():
    print("lost with no stdout")
    print("kept", file=sys.stderr)
    return 1


with Lumbra(progress=False) as lu:
    lu.run(len, "")
    recorder, real = Recorder(), sys.stdout
    sys.stdout, sys.stderr = None, recorder
    try:
        value = lu.run(remote)
    finally:
        sys.stdout, sys.stderr = real, sys.__stderr__
print(json.dumps([value, recorder.calls]))
""")
    value, calls = report
    assert value == 1 and "".join(text for _write, text in calls[::2]) == "kept\n"
    assert calls[1::2] == [["flush"]] * (len(calls) // 2) and len(calls) % 2 == 0


def test_a_character_split_across_reads_is_kept_whole(monkeypatch):
    from ostrel.client import _Relay

    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    read_end, write_end = os.pipe()
    relay = _Relay(read_end, "stdout", select.poll())
    try:
        for chunk in (b"\xe2\x82", b"\xac \xff", b"\xe2"):
            os.write(write_end, chunk)
            relay.drain()
        assert out.getvalue() == "\u20ac \ufffd"
        os.close(write_end)
        relay.read()  # end of file: the unfinished character
        assert out.getvalue() == "\u20ac \ufffd\ufffd" and not relay.open
    finally:
        os.close(read_end)


def test_a_stream_that_cannot_encode_the_output_gets_its_bytes(tmp_path):
    # The caller's streams are ASCII: the worker's UTF-8 goes to their
    # buffers as it is, after what the caller wrote before; the worker lives on.
    path = tmp_path / "program.py"
    path.write_text(PRELUDE + textwrap.dedent("""
        def remote():
            print("caf\u00e9 \u20ac")
            print("\u00fcber", file=sys.stderr)
            os.write(1, b"\\xe2\\x82")  # a character split across two writes
            time.sleep(0.1)
            os.write(1, b"\\xac|\\xff\\n")
            return os.getpid()

        with Lumbra(progress=False) as lu:
            print("before")
            print("err before", file=sys.stderr)
            pids = [lu.run(remote), lu.run(os.getpid)]
            print("after", pids[0] == pids[1])
        """))
    proc = subprocess.run([sys.executable, str(path)], capture_output=True, timeout=120,
                          cwd=tmp_path, env=clean_env(PYTHONIOENCODING="ascii"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "before\ncaf\u00e9 \u20ac\n\u20ac|".encode() + b"\xff\nafter True\n"
    assert proc.stderr == "err before\n\u00fcber\n".encode()


class Ascii:
    """A text-only stream that cannot encode beyond ASCII, whatever encoding it names."""

    def __init__(self, encoding="ascii"):
        self.encoding, self.texts = encoding, []

    def write(self, text):
        text.encode("ascii")
        self.texts.append(text)


class BufferRefused(Ascii):
    """A text stream whose `buffer` cannot be had."""

    @property
    def buffer(self):
        raise RuntimeError("no buffer behind this stream")


class Closed(io.StringIO):
    def write(self, text):
        raise ValueError("I/O operation on closed file.")


@pytest.mark.parametrize(
    "stream, expected",
    [
        (Ascii(), ["caf? ? ?", "?"]),  # replaced, as print does with errors="replace"
        (Ascii(encoding=None), ["caf? ? ?", "?"]),  # no encoding named: ASCII
        (Ascii(encoding="no-such-codec"), ["caf? ? ?", "?"]),
        (BufferRefused(), ["caf? ? ?", "?"]),  # takes the text instead
        (Closed(), None),  # a refused write loses that output, nothing more
    ],
)
def test_text_only_streams_never_fail_the_relay(monkeypatch, stream, expected):
    from ostrel.client import _Relay

    monkeypatch.setattr(sys, "stdout", stream)
    read_end, write_end = os.pipe()
    relay = _Relay(read_end, "stdout", select.poll())
    try:
        os.write(write_end, "caf\u00e9 \u20ac".encode() + b" \xff\xe2\x82")
        relay.drain()
        os.close(write_end)
        relay.read()  # end of file: the unfinished character
        assert not relay.open
    finally:
        os.close(read_end)
    if expected is not None:
        assert stream.texts == expected


def test_a_buffer_gets_what_a_text_write_left_undecoded(monkeypatch):
    from ostrel.client import _Relay

    text, wrapped = io.StringIO(), io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    monkeypatch.setattr(sys, "stdout", text)
    read_end, write_end = os.pipe()
    relay = _Relay(read_end, "stdout", select.poll())
    try:
        os.write(write_end, "a\u20ac".encode()[:-1])
        relay.drain()
        wrapped.write("b")  # the caller's own text, not flushed yet
        monkeypatch.setattr(sys, "stdout", wrapped)
        os.write(write_end, "\u20acz".encode()[-2:])
        relay.drain()
        assert text.getvalue() == "a" and wrapped.buffer.getvalue() == "b\u20acz".encode()
    finally:
        os.close(write_end)
        os.close(read_end)


OFFLOADED_PROGRAM = """
import contextlib
import io
import json
import sys

import numpy as np

if sys.argv[1:] == ["offload"]:
    from ostrel.redadara import redadara


def heavy_sum(n):
    total = 0.0
    for step in range(3):
        print(f"step {step} of {n}")
        total += float(np.sum(np.arange(n) * step))
    print("summed", file=sys.stderr)
    return total


if sys.argv[1:] == ["offload"]:
    monitor = redadara(policy="always", verbose=False)

out, err = io.StringIO(), io.StringIO()
with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
    total = heavy_sum(1000)
print(json.dumps([total, out.getvalue(), err.getvalue()]))
if sys.argv[1:] == ["offload"]:
    assert monitor._lumbra.run_options, "the call did not leave the process"
"""


def test_an_offloaded_functions_output_is_captured_as_in_the_plain_run(tmp_path):
    path = tmp_path / "survey.py"
    path.write_text(OFFLOADED_PROGRAM)
    runs = [run_program(path), run_program(path, "offload")]
    assert [(proc.returncode, proc.stderr) for proc in runs] == [(0, "")] * 2
    plain, offloaded = (json.loads(proc.stdout) for proc in runs)
    assert offloaded == plain == [1498500.0, "step 0 of 1000\nstep 1 of 1000\nstep 2 of 1000\n",
                                  "summed\n"]

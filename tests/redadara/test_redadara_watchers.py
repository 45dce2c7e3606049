"""Tracers, profilers, debuggers and coverage see every call: while one
watches the calling thread (a trace or profile function) or the interpreter
(a sys.monitoring tool other than the package's own), calls run locally,
and the log says so once. Under the real tools, run as users run them
(`coverage run` with each core, `python -m cProfile`, pdb driven through its
input), the offloaded function's lines are shown as run, the profile has
it and the breakpoint is reached; and the first-sight hook chains with a
tracer that was there before it, so that functions defined below the line
are wrapped under coverage too."""

import contextlib
import json
import logging
import subprocess
import sys
import textwrap
import threading

import pytest

import ostrel.redadara as rd
from redadara_support import Clock

R = rd.Reason
SAFE = object()


def job(x):
    return x


@pytest.fixture
def monitor(monitors):
    """A monitor under "always" whose safety chain admits every call."""
    made = monitors(policy="always", clock=Clock())
    made._offload_safety = lambda *args: SAFE
    return made


def decide(monitor):
    decision = monitor._should_offload(job, (1,), {})
    return decision if decision is SAFE else decision.reason


def free_tool_id():
    return next(i for i in range(6) if sys.monitoring.get_tool(i) is None)


@contextlib.contextmanager
def tool(tool_name, events=0):
    """A sys.monitoring tool registered under `tool_name` for the block."""
    monitoring = sys.monitoring
    tool_id = free_tool_id()
    monitoring.use_tool_id(tool_id, tool_name)
    try:
        if events:
            monitoring.register_callback(tool_id, events, lambda *args: None)
            monitoring.set_events(tool_id, events)
        yield
    finally:
        monitoring.set_events(tool_id, 0)
        monitoring.free_tool_id(tool_id)


@contextlib.contextmanager
def traced(tracer, setter=sys.settrace, getter=sys.gettrace):
    before = getter()
    setter(tracer)
    try:
        yield
    finally:
        setter(before)


def tracer(frame, event, arg):
    return None


@contextlib.contextmanager
def own_hook(monitor, previous):
    """The monitor's first-sight hook as this thread's tracer, passing events
    on to `previous`."""
    monitor._original_trace = previous
    with traced(monitor._first_sight_hook):
        yield


@contextlib.contextmanager
def own_tools():
    with tool("ostrel.redadara"), tool("ostrel.stowage"):
        yield


WATCHERS = {
    # what watches -> whether a call is kept local
    "nothing": (contextlib.nullcontext, False),
    "a trace function": (lambda m: traced(tracer), True),
    "a profile function": (lambda m: traced(tracer, sys.setprofile, sys.getprofile), True),
    "a program's monitoring tool with events": (
        lambda m: tool("profiler", sys.monitoring.events.PY_START), True),
    "a program's monitoring tool, registered only": (lambda m: tool("registered"), True),
    # the monitor's own hook with nothing behind it, and the package's own
    # tools (held while a call is away) watch nothing
    "the first-sight hook alone": (lambda m: own_hook(m, None), False),
    "the package's own tools": (lambda m: own_tools(), False),
    # the hook passes every event on to a tracer that was there before it
    "the first-sight hook before a tracer": (lambda m: own_hook(m, tracer), True),
}


@pytest.mark.parametrize("label", WATCHERS)
def test_a_watched_call_runs_locally(monitor, label):
    watch, local = WATCHERS[label]
    with watch(monitor):
        reason = decide(monitor)
    assert reason is (R.SIDE_EFFECT if local else SAFE)
    # The check is made at each call: once nothing watches, calls go again.
    assert decide(monitor) is SAFE


def test_the_watch_is_the_calling_threads(monitor):
    # threading.settrace reaches the threads started afterwards, not this one.
    seen = []
    before = threading.gettrace()
    threading.settrace(tracer)
    try:
        worker = threading.Thread(target=lambda: seen.append(decide(monitor)))
        worker.start()
        worker.join()
        assert decide(monitor) is SAFE
    finally:
        threading.settrace(before)
    assert seen == [R.SIDE_EFFECT]


def test_watched_calls_are_logged_once(monitor, caplog):
    caplog.set_level(logging.INFO, "ostrel.redadara")
    with traced(tracer):
        decide(monitor)
        decide(monitor)
    with tool("profiler"):
        decide(monitor)
    notes = [r.getMessage() for r in caplog.records if "watches the program" in r.getMessage()]
    assert notes == ["redadara: a trace function watches the program — calls run locally "
                     "while one does"]


def test_cheaper_refusals_come_first(monitor):
    monitor._in_cooldown = lambda: True
    with traced(tracer):
        assert decide(monitor) is R.COOLDOWN


# --- the real tools, and a program's own, as users run them ----------------------

# `simulate` is defined below the line. <watch> makes something watch the
# call in <call>, <unwatch> ends that; what the program shows goes out as one
# JSON line at the end: simulate's type, where the watched call ran, what
# the program's own watcher saw of it, where a call ran after it.
PROGRAM = """
import json, os, sys, threading
import numpy as np
from ostrel.redadara import redadara; redadara(policy="always", verbose=False)
HOME = os.getpid()


def simulate(n):
    where = "remote" if os.getpid() != HOME else "local"
    total = float(np.arange(n).sum())
    return where, total


seen = []
<watch>
<call>
<unwatch>
print(json.dumps([type(simulate).__name__, watched[0], seen, simulate(1000)[0]]))
"""

# The lines of simulate's body.
BODY = [8, 9, 10]

TRACER = """
def watch(frame, event, arg):
    if event == "line" and frame.f_code.co_name == "simulate":
        seen.append(frame.f_lineno)
    return watch
"""

PROFILER = """
def watch(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "simulate":
        seen.append(event)
"""

TOOL = """
ID = next(i for i in range(6) if sys.monitoring.get_tool(i) is None)
sys.monitoring.use_tool_id(ID, "lines")
def watch(code, line):
    if code.co_name == "simulate":
        seen.append(line)
sys.monitoring.register_callback(ID, sys.monitoring.events.LINE, watch)
sys.monitoring.set_events(ID, sys.monitoring.events.LINE)
"""

CALL = "watched = simulate(1000)"
IN_A_THREAD = """
box = []
worker = threading.Thread(target=lambda: box.append(simulate(1000)))
worker.start(); worker.join()
watched = box[0]
"""

OWN = {
    # label: (WATCH, CALL, UNWATCH, what the watcher saw)
    "sys.settrace": (TRACER + "sys.settrace(watch)", CALL, "sys.settrace(None)", BODY),
    "sys.setprofile": (PROFILER + "sys.setprofile(watch)", CALL, "sys.setprofile(None)",
                       ["call"]),
    "sys.monitoring": (TOOL, CALL, "sys.monitoring.set_events(ID, 0); "
                       "sys.monitoring.free_tool_id(ID)", BODY),
    # a thread started after threading.settrace runs its calls traced
    "threading.settrace": (TRACER + "threading.settrace(watch)", IN_A_THREAD,
                           "threading.settrace(None)", BODY),
}


def program(watch="", call=CALL, unwatch=""):
    text = textwrap.dedent(PROGRAM).lstrip("\n")
    return text.replace("<watch>", watch).replace("<call>", call).replace("<unwatch>", unwatch)


def run(tmp_path, *command, text=None, env=None, stdin=None):
    from redadara_support import clean_env
    (tmp_path / "prog.py").write_text(text or program())
    done = subprocess.run([sys.executable, *command], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, input=stdin, env=clean_env(**(env or {})))
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def shown(out, line=-1):
    return json.loads(out.splitlines()[line])


@pytest.mark.parametrize("label", OWN)
def test_a_programs_own_watcher_sees_the_call(tmp_path, label):
    watch, call, unwatch, saw = OWN[label]
    out = run(tmp_path, "prog.py", text=program(watch, call, unwatch))
    # Run here while watched, and sent again once nothing watches.
    assert shown(out) == ["_RedadaraCallable", "local", saw, "remote"]


@pytest.mark.parametrize("core", ["ctrace", "sysmon", "pytrace"])
def test_coverage_shows_the_lines_of_a_call_as_run(tmp_path, core):
    pytest.importorskip("coverage")
    out = run(tmp_path, "-m", "coverage", "run", "prog.py", env={"COVERAGE_CORE": core})
    # Wrapped, though defined below the line, and run here.
    assert shown(out)[:2] == ["_RedadaraCallable", "local"]
    subprocess.run([sys.executable, "-m", "coverage", "json", "-o", "cov.json"], cwd=tmp_path,
                   check=True, capture_output=True)
    report = json.loads((tmp_path / "cov.json").read_text())["files"]["prog.py"]
    assert set(BODY) <= set(report["executed_lines"]) and report["missing_lines"] == []


def test_the_profile_has_the_call(tmp_path):
    out = run(tmp_path, "-m", "cProfile", "prog.py")
    assert shown(out, 0)[:2] == ["_RedadaraCallable", "local"]
    assert "prog.py:7(simulate)" in out


def test_a_breakpoint_in_the_function_is_reached(tmp_path):
    out = run(tmp_path, "-m", "pdb", "prog.py", stdin="b prog.py:9\nc\np where\nc\nq\n")
    assert "-> total = float(np.arange(n).sum())" in out
    assert "(Pdb) 'local'" in out

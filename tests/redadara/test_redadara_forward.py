"""The forward window: forward names, the first-sight trace hook and the
rescans that wrap late definitions."""

import sys
import textwrap

import pytest

import ostrel.redadara as rd
from redadara_support import Clock

DEFS = """
def top(): pass
async def atop(): pass
def _private(): pass
if x:
    def in_if(): pass
elif y:
    def in_elif(): pass
else:
    def in_else(): pass
try:
    def in_try(): pass
except E:
    def in_handler(): pass
else:
    def in_try_else(): pass
finally:
    def in_finally(): pass
with ctx:
    def in_with(): pass
class K:
    def in_class(self): pass
for i in y:
    def in_for(): pass
while z:
    def in_while(): pass
match q:
    case 1:
        def in_match(): pass
try:
    pass
except* E:
    def in_try_star(): pass
def outer():
    def nested(): pass
"""


def test_forward_names_come_from_top_level_and_compound_blocks(monitors):
    import ast

    monitor = monitors()
    monitor._collect_top_defs(ast.parse(DEFS).body)
    assert monitor._forward_names == {
        "top", "atop", "in_if", "in_elif", "in_else", "in_try", "in_handler", "in_try_else",
        "in_finally", "in_with", "outer"}


@pytest.mark.parametrize("source, names", [("def f(): pass\n", {"f"}), ("def (:\n", set())])
def test_forward_scan_reads_the_caller_file(monitors, tmp_path, source, names):
    path = tmp_path / "caller.py"
    path.write_text(source)
    frame = type("Frame", (), {"f_code": compile("0", str(path), "eval")})()
    monitor = monitors()
    monitor._forward_scan(frame)
    assert monitor._forward_names == names


def test_forward_scan_skips_code_without_a_file(monitors):
    frame = type("Frame", (), {"f_code": compile("0", "<stdin>", "eval")})()
    monitor = monitors()
    monitor._forward_scan(frame)
    assert monitor._forward_names == set()


def test_pending_test(monitors):
    monitor = monitors()
    assert monitor._forward_pending() is False
    monitor._caller_globals = {"a": None}
    assert monitor._forward_pending() is False
    monitor._forward_names = {"a", "b"}
    assert monitor._forward_pending() is True
    monitor._caller_globals["b"] = 0
    assert monitor._forward_pending() is False


def hooked(make, frame, previous=None):
    """A running monitor whose hook counts as installed on `frame`, without
    tracing this thread for real (the test drives the callbacks)."""
    monitor = make(clock=Clock())
    monitor._running = True
    monitor._caller_frame = frame
    monitor._caller_globals = {}
    monitor._forward_names = {"late"}
    monitor._hook_installed = True
    monitor._hook_fn = monitor._first_sight_hook
    monitor._original_trace = previous
    monitor._hook_started_at = monitor._clock.now
    monitor.scans = 0

    def count_scan(namespace):
        monitor.scans += 1

    monitor._wrap_scope = count_scan
    return monitor


@pytest.fixture
def restore_trace():
    before = sys.gettrace()
    yield
    sys.settrace(before)


def test_install_and_remove_keep_the_previous_tracer(monitors, restore_trace):
    def debugger(frame, event, arg):
        return None

    frame = sys._getframe(0)
    monitor = hooked(monitors, frame)
    monitor._hook_installed = False  # installed for real below
    sys.settrace(debugger)
    monitor._install_hook()
    hook, installed, local = monitor._hook_fn, sys.gettrace(), frame.f_trace
    monitor._uninstall_hook()
    restored, restored_local = sys.gettrace(), frame.f_trace
    sys.settrace(None)
    assert installed is hook and local is hook and monitor._original_trace is debugger
    assert restored is debugger and restored_local is debugger
    assert monitor._hook_fn is None and not monitor._hook_installed


def test_hook_takes_its_place_back_from_a_tracer_that_reinstalls_itself(monitors,
                                                                       restore_trace):
    # As coverage's C tracer does at every call, to be called without the
    # Python layer: left alone, it would shut the hook out for good.
    events = []

    def greedy(frame, event, arg):
        events.append(event)
        if event == "call":
            sys.settrace(greedy)
        return None

    def callee():
        return 1

    frame = sys._getframe(0)
    monitor = hooked(monitors, frame)
    monitor._hook_installed = False  # installed for real below
    sys.settrace(greedy)
    monitor._install_hook()
    hook = monitor._hook_fn
    callee()
    kept = sys.gettrace()
    monitor._uninstall_hook()
    restored = sys.gettrace()
    sys.settrace(None)
    assert "call" in events and kept is hook and restored is greedy


def test_hook_passes_other_frames_through(monitors):
    events = []

    def debugger(frame, event, arg):
        events.append(event)
        return debugger

    frame = sys._getframe(0)
    monitor = hooked(monitors, frame, previous=debugger)
    assert monitor._first_sight_hook(sys._getframe(1), "call", None) is debugger
    assert events == ["call"] and monitor.scans == 0
    # The caller frame asks the debugger too, but keeps the hook as its tracer.
    assert monitor._first_sight_hook(frame, "line", None) is monitor._hook_fn
    assert events == ["call", "line"] and monitor.scans == 1

    def broken(frame, event, arg):
        raise RuntimeError("debugger bug")

    monitor._original_trace = broken
    assert monitor._first_sight_hook(sys._getframe(1), "call", None) is None


def test_hook_removes_itself_once_nothing_is_pending(monitors):
    frame = sys._getframe(0)
    monitor = hooked(monitors, frame)
    monitor._caller_globals["late"] = 1
    assert monitor._first_sight_hook(frame, "line", None) is None
    assert not monitor._hook_installed and monitor.scans == 1


def test_hook_return_event_closes_the_window(monitors):
    frame = sys._getframe(0)
    monitor = hooked(monitors, frame)
    monitor._forward_open = True
    monitor._first_sight_hook(frame, "return", None)
    assert monitor.scans == 1 and monitor._forward_open is False and not monitor._hook_installed


@pytest.mark.parametrize(
    "calls, elapsed, removed",
    [(20000, 0.0, False), (20001, 0.0, True), (1, 8.0, False), (1, 8.0001, True)],
)
def test_hook_limits(monitors, calls, elapsed, removed):
    monitor = hooked(monitors, sys._getframe(0))
    monitor._hook_calls = calls - 1
    monitor._clock.now += elapsed
    monitor._first_sight_hook(sys._getframe(1), "call", None)
    assert monitor._hook_installed is not removed and monitor._hook_calls == calls


def test_hook_call_cap_zero_removes_at_first_callback(monitors, monkeypatch):
    monkeypatch.setattr(rd, "_HOOK_CALL_CAP", 0)
    monitor = hooked(monitors, sys._getframe(0))
    monitor._first_sight_hook(sys._getframe(1), "call", None)
    assert not monitor._hook_installed


def test_hook_on_a_stopped_monitor_removes_itself(monitors):
    frame = sys._getframe(0)
    monitor = hooked(monitors, frame)
    monitor._running = False
    assert monitor._first_sight_hook(frame, "line", None) is None
    assert not monitor._hook_installed and monitor.scans == 0


CALLER = """
import sys, weakref

class Local:
    pass

def caller(monitor):
    local = Local()
    monitor.start(sys._getframe(0))
    return weakref.ref(local), monitor._hook_installed
"""


@pytest.mark.parametrize("pending", [
    False,  # nothing to wait for: no hook, and the frame is not kept from the start
    True,  # the hook, on the frame until it returns
])
def test_a_function_that_starts_the_monitor_frees_its_locals_on_return(monitors, restore_trace,
                                                                       pending):
    namespace = {}
    exec(compile(CALLER, "<caller>", "exec"), namespace)
    monitor = monitors(policy="off")
    if pending:
        monitor._forward_names.add("later")
    local, hooked_then = namespace["caller"](monitor)
    assert hooked_then is pending and not monitor._hook_installed
    assert local() is None and monitor._caller_frame is None


@pytest.mark.parametrize("elapsed, scans, still_open", [(7.9, 1, True), (8.0, 0, False)])
def test_periodic_rescan_deadline(monitors, elapsed, scans, still_open):
    monitor = hooked(monitors, None)
    monitor._forward_open = True
    monitor._clock.now += elapsed
    monitor._periodic_rescan()
    assert (monitor.scans, monitor._forward_open) == (scans, still_open)


def test_periodic_rescan_after_stop_wraps_nothing(monitors):
    monitor = hooked(monitors, None)
    monitor._forward_open = True
    monitor._running = False
    monitor._periodic_rescan()
    assert monitor.scans == 0


def test_late_definitions_are_wrapped_before_their_first_call(tmp_path):
    import subprocess

    script = tmp_path / "late_program.py"
    script.write_text(textwrap.dedent("""
        import numpy as np
        import ostrel.redadara as rd
        monitor = rd.redadara(policy="always", verbose=False)
        opened = monitor._forward_open and monitor._hook_installed

        def train(a):
            return np.dot(a, a)

        first = type(train).__name__
        print(opened, first, monitor._hook_installed, train([1, 2]))
        monitor.stop()
    """))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         check=True, cwd=tmp_path)
    assert out.stdout.split() == ["True", "_RedadaraCallable", "False", "5"]

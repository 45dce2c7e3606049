"""The load gate: its class and settings, the hysteresis that turns it on
and off, the sampling loop, and its thread's start, stop and restart (and
the program's exit while it samples)."""

import inspect
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import ostrel.redadara as redadara
from ostrel.redadara import _LoadGate, _RedadaraMonitor

FAILED = "load-gate sampling failed: %s"
HOT, MID, COOL = (95.0, 0.0), (80.0, 0.0), (10.0, 0.0)


def run_loop(gate, samples):
    """Runs the sampling loop on this thread, one cycle per item of `samples`
    (an exception instance is raised by the source instead)."""
    pending = list(samples)

    def source():
        item = pending.pop(0)
        if not pending:
            gate._running = False
        if isinstance(item, BaseException):
            raise item
        return item

    gate._sample_source = source
    gate._running = True
    gate._thread = threading.current_thread()
    gate._loop()


def steps_of(gate):
    """Replaces the gate's `step` with a recorder of its arguments."""
    calls = []
    gate.step = lambda *args: calls.append(args)
    return calls


def failures(caplog):
    return [r.args[0] for r in caplog.records
            if (r.name, r.levelno, r.msg) == ("ostrel.redadara", logging.DEBUG, FAILED)]


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.002)


# --- the class ---------------------------------------------------------------


def test_class_shape_and_initial_state():
    assert [k for k in vars(_LoadGate) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "gpu_pressure", "step", "sustained_overloaded", "start", "stop",
        "_init_gpu", "_refresh_children", "_gpu_devices", "_sample", "_loop",
    ]
    assert _LoadGate.__bases__ == (object,) and _LoadGate.__module__ == "ostrel.redadara"
    assert str(inspect.signature(_LoadGate)) == (
        "(clock, sample_source=None, sample_interval=0.25, n_on=4, n_off=4, cpu_on=90.0, "
        "cpu_off=70.0, mem_on=90.0, mem_off=80.0, on_sample=None)")
    source, callback = object(), object()
    gate = _LoadGate(time.monotonic, source, 1, 2, 3, 4, 5, 6, 7, callback)
    assert list(vars(gate).items()) == [
        ("_clock", time.monotonic), ("_sample_source", source), ("_sample_interval", 1),
        ("_n_on", 2), ("_n_off", 3), ("_cpu_on", 4), ("_cpu_off", 5), ("_mem_on", 6),
        ("_mem_off", 7), ("_on_sample", callback), ("_overloaded", False), ("_on_streak", 0),
        ("_off_streak", 0), ("_running", False), ("_thread", None), ("_proc", None),
        ("_ncpu", 1), ("_children", {}), ("_gpu_ready", False), ("_gpu_handles", []),
        ("_nvml_inited", False), ("_last_gpu_bad", False),
    ]
    with pytest.raises(TypeError):
        _LoadGate()  # the clock has no default


def test_defaults_are_the_settings_read_at_import():
    script = textwrap.dedent("""
        import inspect, time
        import ostrel.redadara as r
        print(inspect.signature(r._LoadGate))
        r._SAMPLE_INTERVAL = r._HYST_ON = r._HYST_OFF = r._MEM_ON = r._MEM_OFF = -1
        gate = r._LoadGate(time.monotonic)
        print(gate._sample_interval, gate._n_on, gate._n_off, gate._mem_on, gate._mem_off)
    """)
    env = dict(os.environ, OSTREL_REDADARA_SAMPLE_INTERVAL="0.005",
               OSTREL_REDADARA_HYSTERESIS_ON="6.7", OSTREL_REDADARA_HYSTERESIS_OFF="2",
               OSTREL_REDADARA_MEM_ON="93.5", OSTREL_REDADARA_MEM_OFF="1e1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == [
        "(clock, sample_source=None, sample_interval=0.01, n_on=6, n_off=2, cpu_on=90.0, "
        "cpu_off=70.0, mem_on=93.5, mem_off=10.0, on_sample=None)",
        "0.01 6 2 93.5 10.0",
    ]


# --- hysteresis ----------------------------------------------------------------

ON4 = [HOT] * 4  # turns a gate with n_on=4 on; _on_streak stays 4 while on


@pytest.mark.parametrize("samples, expected", [
    pytest.param([HOT, HOT, HOT, MID, HOT], (False, 1, 0), id="broken-run"),
    pytest.param([HOT] * 3, (False, 3, 0), id="three-hot"),
    pytest.param(ON4, (True, 4, 0), id="fourth-hot-turns-on"),
    pytest.param([(90.0, 0.0)] * 4, (False, 0, 0), id="cpu-at-cpu_on-not-hot"),
    pytest.param([(0.0, 90.0)] * 4, (False, 0, 0), id="mem-at-mem_on-not-hot"),
    pytest.param([(0.0, 90.5)] * 4, (True, 4, 0), id="mem-hot"),
    pytest.param([(0.0, 0.0, True)] * 4, (True, 4, 0), id="gpu-alone-hot"),
    pytest.param(ON4 + [COOL, COOL, MID], (True, 4, 0), id="between-breaks-off-run"),
    pytest.param(ON4 + [COOL] * 3, (True, 4, 3), id="three-cool"),
    pytest.param(ON4 + [COOL] * 4, (False, 0, 4), id="fourth-cool-turns-off"),
    pytest.param(ON4 + [(70.0, 0.0)] * 4, (True, 4, 0), id="cpu-at-cpu_off-not-cool"),
    pytest.param(ON4 + [(0.0, 80.0)] * 4, (True, 4, 0), id="mem-at-mem_off-not-cool"),
    pytest.param(ON4 + [(0.0, 0.0, True)] * 4, (True, 4, 0), id="gpu-keeps-from-cool"),
    pytest.param(ON4 + [COOL] * 4 + [HOT] * 4, (True, 4, 0), id="on-again"),
])
def test_step(gates, samples, expected):
    gate = gates(n_on=4, n_off=4)
    for sample in samples:
        assert gate.step(*sample) is None
    assert (gate._overloaded, gate._on_streak, gate._off_streak) == expected
    assert gate.sustained_overloaded() is gate._overloaded


def test_step_that_cannot_compare_changes_only_the_gpu_flag(gates):
    gate = gates(n_on=1)
    gate.step(*HOT)
    with pytest.raises(TypeError):
        gate.step("hot", 0.0, "flag")
    assert (gate._overloaded, gate._on_streak, gate._off_streak, gate._last_gpu_bad) == (
        True, 1, 0, "flag")


def test_gpu_pressure_needs_the_gate_on(gates):
    gate = gates(n_on=2)
    gate.step(0.0, 0.0, True)
    assert gate._last_gpu_bad is True and gate.gpu_pressure() is False
    gate.step(*HOT)  # on, for CPU alone
    assert gate.gpu_pressure() is False
    gate.step(95.0, 0.0, True)
    assert gate.gpu_pressure() is True


@pytest.mark.parametrize("gate_state, expected", [
    (None, (False, False)),
    ((False, True), (False, False)),
    ((True, False), (True, False)),
    ((True, True), (True, True)),
])
def test_monitor_pressure_queries(gates, gate_state, expected):
    monitor = _RedadaraMonitor(policy="auto")
    if gate_state is not None:
        gate = gates()
        gate._overloaded, gate._last_gpu_bad = gate_state
        monitor._load_gate = gate
    assert (monitor._under_pressure(), monitor._under_gpu_pressure()) == expected


# --- the sampling loop -----------------------------------------------------------


class Reports(list):
    pass


@pytest.mark.parametrize("sample, expected", [
    ((50.0, 10.0), (50.0, 10.0, False)),
    ([50.0, 10.0], (50.0, 10.0, False)),
    ((1.0, 2.0, True), (1.0, 2.0, True)),
    ((1.0, 2.0, 1), (1.0, 2.0, True)),
    ((1.0, 2.0, 0), (1.0, 2.0, False)),
    ((1.0, 2.0, ()), (1.0, 2.0, False)),
    ((1.0, 2.0, ({"attrib_ok": False},)), (1.0, 2.0, True)),  # a tuple counts by its truth
    ((1.0, 2.0, ["reports"]), (1.0, 2.0, "reduced")),
    ((1.0, 2.0, Reports(["reports"])), (1.0, 2.0, "reduced")),
])
def test_loop_steps_each_sample_shape(gates, monkeypatch, sample, expected):
    reduced = []
    monkeypatch.setattr(redadara, "_reduce_gpu_pressure", lambda d: reduced.append(d) or "reduced")
    gate = gates()
    calls = steps_of(gate)
    run_loop(gate, [sample])
    assert calls == [expected]
    assert reduced == ([sample[-1]] if isinstance(sample[-1], list) else [])


def test_loop_logs_bad_cycles_and_goes_on(gates, caplog):
    caplog.set_level(logging.DEBUG, logger="ostrel.redadara")
    seen = []
    gate = gates(n_on=1, on_sample=lambda: seen.append(gate._overloaded))
    run_loop(gate, [(1.0,), None, (1.0, 2.0, 3.0, 4.0), 5, RuntimeError("sensor"),
                    (0.0, 0.0, [object()]), ("x", 1.0), COOL])
    errors = failures(caplog)
    assert [type(e) for e in errors] == [ValueError, TypeError, ValueError, TypeError,
                                         RuntimeError, AttributeError, TypeError]
    assert [str(e) for e in errors[:5]] == [
        "not enough values to unpack (expected 3, got 1)",
        "object of type 'NoneType' has no len()",
        "too many values to unpack (expected 3)",
        "object of type 'int' has no len()",
        "sensor",
    ]
    assert seen == [False]  # the callback runs only after a stepped sample


def test_loop_logs_a_failing_callback_after_its_step(gates, caplog):
    caplog.set_level(logging.DEBUG, logger="ostrel.redadara")
    error = ValueError("callback")

    def callback():
        raise error

    gate = gates(n_on=2, on_sample=callback)
    run_loop(gate, [HOT, HOT])
    assert failures(caplog) == [error, error]
    assert gate._overloaded is True


def test_loop_lets_base_exceptions_through(gates):
    gate = gates()
    with pytest.raises(KeyboardInterrupt):
        run_loop(gate, [KeyboardInterrupt(), HOT])


def test_loop_waits_between_cycles(gates):
    gate = gates(sample_interval=0.2)
    steps_of(gate)
    # Failed or not, every cycle is followed by a wait of the interval, except
    # the one after which the gate is found stopped: its thread ends at once.
    started = time.monotonic()
    run_loop(gate, [HOT, None, HOT])
    assert time.monotonic() - started >= 0.4
    # A length time.sleep refuses ends the thread as it would.
    for interval in (-1.0, float("nan"), None):
        gate._sample_interval = interval
        with pytest.raises((ValueError, TypeError)):
            run_loop(gate, [HOT, HOT])


# --- the thread: start, stop, restart -----------------------------------------------


@pytest.fixture
def no_measuring(monkeypatch):
    """Makes any use of psutil or NVML fail the test."""
    monkeypatch.setitem(sys.modules, "psutil", None)
    monkeypatch.setattr(redadara, "_pynvml", lambda: pytest.fail("NVML touched"))


def test_start_runs_one_daemon_thread_until_stop(gates, no_measuring):
    gate = gates(sample_source=lambda: HOT, n_on=3)
    gate.start()
    thread = gate._thread
    assert (thread.name, thread.daemon, thread.is_alive()) == ("ostrel-overflow-load", True, True)
    assert (gate._proc, gate._gpu_ready, gate._running) == (None, False, True)
    gate.start()
    assert gate._thread is thread
    assert [t for t in threading.enumerate() if t.name == "ostrel-overflow-load"] == [thread]
    wait_for(gate.sustained_overloaded)
    gate.stop()
    assert (gate._running, gate._thread) == (False, None)
    thread.join(5)
    assert not thread.is_alive()


def test_a_stopped_gate_starts_again_and_its_old_thread_ends(gates, no_measuring):
    count = []

    def source():
        count.append(1)
        return COOL

    gate = gates(sample_source=source, sample_interval=0.05)
    gate.start()
    old = gate._thread
    wait_for(lambda: count)
    gate.stop()
    gate.start()  # while the old thread may still sleep
    new = gate._thread
    assert new is not old and new.is_alive()
    old.join(5)
    assert not old.is_alive() and new.is_alive()
    sampled = len(count)
    wait_for(lambda: len(count) > sampled)  # the new thread samples


def test_stop_of_a_gate_never_started(gates):
    gate = gates()
    before = dict(vars(gate))
    gate.stop()
    assert vars(gate) == before | {"_running": False, "_thread": None}


def test_stop_waits_for_the_sample_under_way(gates):
    entered, release = threading.Event(), threading.Event()

    def slow_source():
        entered.set()
        release.wait(5)
        return (0.0, 0.0)

    gate = gates(sample_source=slow_source)
    gate.start()
    thread = gate._thread
    assert entered.wait(5)
    threading.Timer(0.05, release.set).start()
    gate.stop()
    assert not thread.is_alive()


def test_stop_ends_a_waiting_thread_at_once(gates):
    sampled = threading.Event()
    gate = gates(sample_source=lambda: sampled.set() or (0.0, 0.0), sample_interval=30.0)
    gate.start()
    thread = gate._thread
    assert sampled.wait(5)  # then the thread waits 30 s
    gate.stop()
    thread.join(10)
    assert not thread.is_alive()


def test_exit_during_a_sample_is_clean(tmp_path):
    """A program that ends while the gate samples exits normally: stop(),
    run at exit, lets the sample finish before the interpreter ends the
    daemon thread."""
    script = tmp_path / "exits_early.py"
    script.write_text(textwrap.dedent("""
        import ostrel.redadara as rd
        rd._RedadaraMonitor(policy="auto").start()
    """))
    for _ in range(5):
        done = subprocess.run([sys.executable, str(script)], capture_output=True, cwd=tmp_path)
        assert done.returncode == 0, done.stderr

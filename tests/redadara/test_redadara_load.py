import inspect
import logging
import os
import subprocess
import sys
import textwrap
import threading
import time
import types
import warnings
from types import SimpleNamespace

import pytest

import ostrel.redadara as redadara
from ostrel.redadara import _LoadGate, _RedadaraMonitor

FAILED = "load-gate sampling failed: %s"
HOT, MID, COOL = (95.0, 0.0), (80.0, 0.0), (10.0, 0.0)


@pytest.fixture
def gates():
    """Makes gates (clock given, short interval) and stops every one of them."""
    made = []

    def make(**kwargs):
        kwargs.setdefault("clock", time.monotonic)
        kwargs.setdefault("sample_interval", 0.001)
        gate = _LoadGate(**kwargs)
        made.append(gate)
        return gate

    yield make
    for gate in made:
        gate.stop()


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


# --- process-tree sampling ----------------------------------------------------------


class FakeProcess:
    """A psutil process: a cpu/rss value, or an exception to raise for it."""

    def __init__(self, pid, cpu=0.0, rss=0, kids=()):
        self.pid, self.cpu, self.rss, self.kids, self.readings = pid, cpu, rss, kids, 0

    def cpu_percent(self, interval):
        assert interval is None  # never blocks
        self.readings += 1
        if isinstance(self.cpu, Exception):
            raise self.cpu
        return self.cpu

    def memory_info(self):
        if isinstance(self.rss, Exception):
            raise self.rss
        return SimpleNamespace(rss=self.rss)

    def children(self, recursive):
        assert recursive is True
        if isinstance(self.kids, Exception):
            raise self.kids
        return list(self.kids)


@pytest.fixture
def fake_psutil(monkeypatch):
    module = types.ModuleType("psutil")
    module.root = FakeProcess(os.getpid())
    module.Process = lambda: module.root
    module.cpu_count = lambda logical: 8
    module.memory = SimpleNamespace(total=1000, available=1000)
    module.virtual_memory = lambda: module.memory
    monkeypatch.setitem(sys.modules, "psutil", module)
    monkeypatch.setitem(sys.modules, "pynvml", None)  # no GPU sensing unless a test adds it
    return module


class UnstartedThread:
    def __init__(self, **options):
        self.options = options

    def start(self):
        pass

    def join(self, timeout=None):
        pass


@pytest.mark.parametrize("count, expected", [(8, 8), (None, 1), (0, 1), (-3, 1)])
def test_start_prepares_process_sampling(gates, fake_psutil, monkeypatch, count, expected):
    monkeypatch.setattr(redadara, "threading", SimpleNamespace(
        Thread=UnstartedThread, current_thread=threading.current_thread))
    child = FakeProcess(41)
    fake_psutil.root.kids = [child]
    fake_psutil.cpu_count = lambda logical: count
    gate = gates()
    gate.start()
    assert gate._thread.options == {
        "target": gate._loop, "daemon": True, "name": "ostrel-overflow-load"}
    assert (gate._proc, gate._ncpu) == (fake_psutil.root, expected)
    assert (fake_psutil.root.readings, child.readings) == (1, 2)  # primed; the child also read
    assert gate._children == {41: child}


def test_start_without_psutil(gates, monkeypatch):
    monkeypatch.setitem(sys.modules, "psutil", None)
    monkeypatch.setitem(sys.modules, "pynvml", None)
    gate = gates()
    gate.start()
    assert gate._proc is None and gate._running
    with pytest.raises(ImportError):
        gate._sample()


@pytest.mark.parametrize("total, used, tree_rss, expected", [
    (1000, 950, 200, 0.0),   # machine full, tree small
    (1000, 850, 300, 0.0),   # tree large, machine not full
    (1000, 950, 300, 91.0),
    (1000, 900, 300, 0.0),   # machine exactly at mem_on
    (1000, 950, 250, 0.0),   # tree exactly at _PROC_RSS_MIN
    (0, 0, 10, 91.0),        # a zero total counts as 1.0
])
def test_memory_marker(gates, fake_psutil, total, used, tree_rss, expected):
    fake_psutil.memory = SimpleNamespace(total=total, available=total - used)
    fake_psutil.root.rss = tree_rss // 2
    fake_psutil.root.kids = [FakeProcess(7, rss=tree_rss - tree_rss // 2),
                             FakeProcess(8, rss=OSError("gone"))]
    gate = gates()
    gate._proc = fake_psutil.root
    gate._refresh_children()
    assert gate._sample()[1] == expected


def test_memory_marker_follows_the_settings(gates, fake_psutil, monkeypatch):
    fake_psutil.memory = SimpleNamespace(total=1000, available=500)
    fake_psutil.root.rss = 300
    gate = gates(mem_on=40.0)
    gate._proc = fake_psutil.root
    assert gate._sample()[1] == 41.0
    monkeypatch.setattr(redadara, "_PROC_RSS_MIN", 30.0)
    assert gate._sample()[1] == 0.0
    monkeypatch.setattr(redadara, "_PROC_RSS_MIN", 29.0)
    assert gate._sample()[1] == 41.0
    fake_psutil.virtual_memory = lambda: 1 / 0
    assert gate._sample()[1] == 0.0


def test_sample_cpu_is_the_trees_share_of_the_machine(gates, fake_psutil, monkeypatch):
    fake_psutil.root.cpu = 150.0
    fake_psutil.root.kids = [FakeProcess(7, cpu=50.0)]
    monkeypatch.setattr(redadara, "_reduce_gpu_pressure", lambda devices: devices == [])
    gate = gates()
    gate.start()
    assert gate._sample() == (25.0, 0.0, True)
    fake_psutil.root.cpu = RuntimeError("denied")
    assert gate._sample() == (50.0 / 8, 0.0, True)
    gate._proc = None
    assert gate._sample() == (0.0, 0.0, True)


def test_refresh_children_tracks_descendants(gates):
    a, b = FakeProcess(1, cpu=10.0), FakeProcess(2, cpu=20.0)
    root = FakeProcess(0, kids=[a, b])
    gate = gates()
    assert gate._refresh_children() == 0.0  # no own process object
    gate._proc = root
    assert gate._refresh_children() == 30.0
    assert (a.readings, b.readings) == (2, 2)  # primed, then read
    root.kids = [b]  # a exited
    assert gate._refresh_children() == 20.0 and gate._children == {2: b}
    root.kids = OSError("listing")
    assert gate._refresh_children() == 0.0 and gate._children == {2: b}
    b.cpu = RuntimeError("reading")
    root.kids = [b, FakeProcess(2, cpu=99.0)]  # the first object of a pid stays
    assert gate._refresh_children() == 0.0 and gate._children == {}
    b.cpu = 5.0
    root.kids = [b]
    assert gate._refresh_children() == 5.0 and gate._children == {2: b}


def test_injected_source_is_returned_unchanged(gates, monkeypatch):
    monkeypatch.setitem(sys.modules, "psutil", None)
    sample = object()
    assert gates(sample_source=lambda: sample)._sample() is sample


def test_real_psutil_sample(gates, monkeypatch):
    monkeypatch.setitem(sys.modules, "pynvml", None)
    gate = gates()
    gate.start()
    cpu, marker, gpu = gate._sample()
    assert isinstance(cpu, float) and cpu >= 0.0 and gpu is False
    assert marker in (0.0, gate._mem_on + 1.0)
    assert gate._ncpu == max(os.cpu_count() or 1, 1)


# --- GPU sensing ------------------------------------------------------------------------


def device(free, others, attrib_ok=True):
    return {"free_pct": free, "others_pct": others, "attrib_ok": attrib_ok}


@pytest.mark.parametrize("devices, expected", [
    ([device(5.0, 70.0)], True),
    ([device(8.0, 70.0)], False),
    ([device(5.0, 60.0)], True),
    ([device(5.0, 59.9)], False),
    ([device(5.0, 70.0, attrib_ok=False)], False),
    ([device(5.0, 70.0), device(90.0, 0.0)], False),
    ([device(1.0, 99.0), device(2.0, 61.0)], True),
    ([{"attrib_ok": True, "others_pct": 70.0}], False),  # free defaults to 100
    ([{"attrib_ok": True, "free_pct": 1.0}], False),     # others default to 0
    ([{"free_pct": 1.0, "others_pct": 70.0}], False),    # attribution defaults to false
    ([device(5.0, 70.0), "no get"], AttributeError),
])
def test_reduce_gpu_pressure(monkeypatch, devices, expected):
    monkeypatch.delenv("OSTREL_REDADARA_GPU_FREE_MIN", raising=False)
    monkeypatch.delenv("OSTREL_REDADARA_GPU_OTHERS_MIN", raising=False)
    if expected is AttributeError:
        with pytest.raises(AttributeError):
            redadara._reduce_gpu_pressure(devices)
    else:
        assert redadara._reduce_gpu_pressure(devices) is expected


def test_reduce_gpu_pressure_reads_its_limits_at_every_call(monkeypatch):
    monkeypatch.setenv("OSTREL_REDADARA_GPU_FREE_MIN", "10")
    assert redadara._reduce_gpu_pressure([device(9.0, 70.0)]) is True
    monkeypatch.setenv("OSTREL_REDADARA_GPU_OTHERS_MIN", "80")
    assert redadara._reduce_gpu_pressure([device(9.0, 70.0)]) is False
    monkeypatch.setenv("OSTREL_REDADARA_GPU_OTHERS_MIN", "nan")
    monkeypatch.setattr(redadara, "_GPU_OTHERS_MIN", 70.0)
    assert redadara._reduce_gpu_pressure([device(9.0, 70.0)]) is True
    monkeypatch.setattr(redadara, "_env_float", lambda *a: pytest.fail("environment read"))
    assert redadara._reduce_gpu_pressure([]) is False
    assert redadara._reduce_gpu_pressure(None) is False


class FakeNVML(types.ModuleType):
    """pynvml over a list of devices: (total, free, processes); a process is
    (pid, used) with used None for "no usedGpuMemory", and an exception in
    place of a value is raised when it is read."""

    def __init__(self, devices):
        super().__init__("pynvml")
        self.devices, self.calls, self.fail = devices, [], {}

    def _call(self, op, value=None):
        self.calls.append(op)
        if op in self.fail:
            raise self.fail[op]
        return value

    def nvmlInit(self):
        self._call("init")

    def nvmlShutdown(self):
        self._call("shutdown")

    def nvmlDeviceGetCount(self):
        return self._call("count", len(self.devices))

    def nvmlDeviceGetHandleByIndex(self, index):
        return self._call("handle", ("handle", index))

    def nvmlDeviceGetMemoryInfo(self, handle):
        total, free, _ = self.devices[handle[1]]
        if isinstance(free, Exception):
            raise free
        return SimpleNamespace(total=total, free=free, used=total - free)

    def nvmlDeviceGetComputeRunningProcesses(self, handle):
        for item in self.devices[handle[1]][2]:
            if isinstance(item, Exception):
                raise item
            pid, used = item
            if used is None:
                yield SimpleNamespace(pid=pid)
            else:
                yield SimpleNamespace(pid=pid, usedGpuMemory=used)


@pytest.fixture
def nvml(monkeypatch):
    """Installs a fake pynvml with no devices yet; CUDA_VISIBLE_DEVICES unset."""
    module = FakeNVML([])
    monkeypatch.setitem(sys.modules, "pynvml", module)
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    return module


@pytest.mark.parametrize("visible, watched",
                         [(None, True), ("0", True), ("", False), (" \t", False)])
def test_cuda_visible_devices(gates, nvml, monkeypatch, visible, watched):
    if visible is not None:
        monkeypatch.setenv("CUDA_VISIBLE_DEVICES", visible)
    nvml.devices = [(100, 50, []), (100, 50, [])]
    gate = gates()
    gate._init_gpu()
    assert (gate._gpu_ready, gate._nvml_inited) == (watched, watched)
    assert gate._gpu_handles == ([("handle", 0), ("handle", 1)] if watched else [])
    assert nvml.calls == (["init", "count", "handle", "handle"] if watched else [])


@pytest.mark.parametrize("failing, inited", [("init", False), ("count", True), ("handle", True)])
def test_init_gpu_failures_leave_sensing_off(gates, nvml, failing, inited):
    nvml.devices = [(100, 50, [])]
    nvml.fail[failing] = RuntimeError("NVML")
    gate = gates()
    gate._init_gpu()
    assert (gate._gpu_ready, gate._gpu_handles, gate._nvml_inited) == (False, [], inited)
    gate.stop()
    assert nvml.calls.count("shutdown") == int(inited)
    assert (gate._nvml_inited, gate._gpu_ready, gate._gpu_handles) == (False, False, [])


def test_no_devices_is_no_sensing(gates, nvml):
    gate = gates()
    gate._init_gpu()
    assert (gate._gpu_ready, gate._nvml_inited, gate._gpu_devices()) == (False, True, [])


def test_gpu_devices_reports(gates, nvml):
    me, child, other = os.getpid(), 4242, 99999
    nvml.devices = [
        (1000, 50, [(me, 100), (child, 100), (other, 700)]),       # only others count
        (1000, 900, [(other, 100), (other + 1, None)]),             # use not attributed
        (1000, RuntimeError("lost"), []),                           # unreadable: left out
        (0, 0, [(other, 0.5)]),                                     # zero total taken as 1.0
        (1000, 10, [(other, 300), RuntimeError("gone"), (other, 300)]),  # list cut short
    ]
    gate = gates()
    gate._children = {child: object()}
    assert gate._gpu_devices() == []  # not initialised
    gate._init_gpu()
    assert gate._gpu_devices() == [
        device(5.0, 70.0),
        device(90.0, 10.0, attrib_ok=False),
        device(0.0, 50.0),
        device(1.0, 30.0, attrib_ok=False),
    ]


def test_gpu_flag_in_a_measured_sample(gates, fake_psutil, nvml):
    nvml.devices = [(1000, 50, [(1, 800)])]
    gate = gates()
    gate.start()
    assert gate._gpu_ready and gate._sample()[2] is True
    nvml.devices[0] = (1000, 500, [(1, 400)])
    assert gate._sample()[2] is False


def test_stop_shuts_nvml_down_and_replaces_the_handles(gates, nvml):
    nvml.devices = [(100, 50, [])]
    gate = gates()
    gate._init_gpu()
    handles = gate._gpu_handles
    nvml.fail["shutdown"] = RuntimeError("already down")
    gate.stop()
    assert nvml.calls[-1] == "shutdown"
    assert handles == [("handle", 0)]  # the old list is left as it was
    assert gate._gpu_handles == [] and gate._gpu_handles is not handles
    gate.stop()
    assert nvml.calls.count("shutdown") == 1


def test_pynvml_import(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "pynvml", None)
    assert redadara._pynvml() is None
    (tmp_path / "pynvml.py").write_text("import warnings\nwarnings.warn('old', FutureWarning)\n")
    monkeypatch.delitem(sys.modules, "pynvml")
    monkeypatch.syspath_prepend(str(tmp_path))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        filters = list(warnings.filters)
        module = redadara._pynvml()
        assert warnings.filters == filters
    assert module is sys.modules["pynvml"] and module.__file__ == str(tmp_path / "pynvml.py")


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

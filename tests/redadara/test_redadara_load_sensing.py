"""What the load gate measures: the process tree's share of the machine's
CPU and its memory marker through psutil, and the GPUs' pressure through
NVML."""

import os
import sys
import threading
import types
import warnings
from types import SimpleNamespace

import pytest

import ostrel.redadara as redadara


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

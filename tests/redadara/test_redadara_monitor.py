"""The monitor object and the public entry: construction, start, stop,
pickled state, policy resolution and the retirement of earlier monitors."""

import atexit
import inspect
import logging
import pickle
import time
import warnings

import pytest

import ostrel.redadara as rd
from redadara_support import Clock


class FakeGate:
    """Stands in for the load gate and records how it was made."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.started = self.stopped = 0
        FakeGate.made.append(self)

    def start(self):
        self.started += 1

    def stop(self):
        self.stopped += 1


@pytest.fixture
def fake_gate(monkeypatch):
    FakeGate.made = []
    monkeypatch.setattr(rd, "_LoadGate", FakeGate, raising=False)
    return FakeGate


@pytest.fixture
def fresh_entry(monkeypatch):
    """Runs redadara() calls on a clean slate and stops what they start."""
    monkeypatch.setattr(rd, "_active_monitor", None)
    yield
    if rd._active_monitor is not None:
        rd._active_monitor.stop()


# ---- construction and pickled state ----

@pytest.mark.parametrize(
    "env, kwargs, key, url",
    [
        ({}, {}, None, "https://api.ostrel.example"),
        ({"OSTREL_API_KEY": "k1", "LUMBRA_API_KEY": "k2"}, {}, "k1", "https://api.ostrel.example"),
        ({"OSTREL_API_KEY": "", "LUMBRA_API_KEY": ""}, {"api_key": ""}, "", "https://api.ostrel.example"),
        ({"LUMBRA_API_KEY": "k2", "OSTREL_API_URL": ""}, {}, "k2", ""),
        ({"OSTREL_API_KEY": "k1", "OSTREL_API_URL": "http://e"}, {"api_key": "mine", "api_url": "u"}, "mine", "u"),
    ],
)
def test_credentials(monitors, monkeypatch, env, kwargs, key, url):
    for var in ("OSTREL_API_KEY", "LUMBRA_API_KEY", "OSTREL_API_URL"):
        monkeypatch.delenv(var, raising=False)
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    monitor = monitors(**kwargs)
    assert (monitor.api_key, monitor.api_url) == (key, url)


def test_construction_defaults(monitors):
    monitor = monitors(policy="loaded", threshold=70.0)
    assert monitor.gpu_threshold == 70.0 and monitor.max_payload_bytes == rd._MAX_PAYLOAD_BYTES_DEFAULT
    assert monitor._lumbra_backoff == monitor.cooldown_base == rd._COOLDOWN_BASE_DEFAULT
    assert len(vars(monitor)) == 60 and list(vars(monitor))[:3] == ["policy", "fast", "threshold"]
    assert monitor._remote_verdicts == {} and monitor._watcher_noted is False
    assert monitor._executing() is monitor._executing()
    with pytest.raises(TypeError):
        rd._RedadaraMonitor("auto")  # keyword arguments only


def test_defaults_are_bound_at_import(monitors, monkeypatch):
    bound = {name: getattr(rd, name) for name in (
        "_MIN_SECONDS_DEFAULT", "_MAX_PAYLOAD_BYTES_DEFAULT", "_COOLDOWN_BASE_DEFAULT",
        "_COOLDOWN_CAP_DEFAULT")}
    for name in bound:
        monkeypatch.setattr(rd, name, -1)
    monkeypatch.setattr(time, "monotonic", lambda: 0.0)
    monitor = monitors()
    assert (monitor.min_seconds, monitor.max_payload_bytes, monitor.cooldown_base,
            monitor.cooldown_cap) == tuple(bound.values())
    assert monitor._clock is inspect.signature(rd._RedadaraMonitor).parameters["clock"].default
    assert monitor._clock is not time.monotonic


def test_pickled_state(monitors):
    monitor = monitors(api_key="secret")
    monitor._running = True
    monitor._wrapped[1] = (len, "len", {"big": "namespace"})
    monitor._demoted.add(("f", "g", 1))
    state = monitor.__getstate__()
    for key in ("_scope_lock", "_lumbra_lock", "_prewarm_lock", "_by_value_lock", "_tls",
                "_load_gate", "_wrapped_classes", "_wrapped_modules", "_caller_frame",
                "_caller_globals", "_original_trace", "_hook_fn", "_lumbra", "api_key"):
        assert key not in state
    # The function registry travels empty: its entries hold user namespaces.
    assert state["_wrapped"] == {} and monitor._wrapped != {}

    copy = pickle.loads(pickle.dumps(monitor))
    assert copy._running is True and copy._demoted == {("f", "g", 1)}
    assert copy.api_key is None and copy._lumbra is None and copy._load_gate is None
    assert copy._scope_lock is not monitor._scope_lock and copy._wrapped_classes == {}
    monitor._running = False


# ---- start and stop ----

@pytest.mark.parametrize(
    "policy, threshold, limits",
    [("auto", 85.0, (90.0, 70.0)), ("loaded", 10.0, (15.0, 0.0)), ("always", 85.0, None),
     ("off", 85.0, None), ("Auto", 85.0, None)],
)
def test_start_builds_a_gate_for_auto_and_loaded(monitors, fake_gate, policy, threshold, limits):
    monitor = monitors(policy=policy, threshold=threshold)
    monitor.start()
    if limits is None:
        assert monitor._load_gate is None and fake_gate.made == []
        return
    (gate,) = fake_gate.made
    assert monitor._load_gate is gate and gate.started == 1
    assert (gate.kwargs["cpu_on"], gate.kwargs["cpu_off"]) == limits
    assert gate.kwargs["on_sample"] == monitor._periodic_rescan
    assert gate.kwargs["clock"] is monitor._clock and set(gate.kwargs) == {
        "clock", "sample_source", "cpu_on", "cpu_off", "on_sample"}
    monitor.stop()
    assert gate.stopped == 1 and monitor._load_gate is None


def test_start_stop_are_idempotent_and_restartable(monitors, fake_gate, caplog):
    caplog.set_level(logging.INFO, "ostrel.redadara")
    monitor = monitors(policy="auto")
    monitor.stop()  # never started: nothing
    monitor.start()
    monitor.start()
    assert len(fake_gate.made) == 1 and monitor._atexit_registered
    monitor.stop()
    monitor.stop()
    monitor.start()
    assert len(fake_gate.made) == 2
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ["Redadara monitor started  policy=auto  fast=False",
                        "Redadara monitor stopped.",
                        "Redadara monitor started  policy=auto  fast=False"]


def test_stop_runs_every_step_and_raises_the_first_error(monitors, monkeypatch):
    monitor = monitors()
    monitor.start()

    class Client:
        progress = True
        exited = False

        def __exit__(self, *exc):
            Client.exited = True

    monitor._lumbra = Client()
    monitor._unwrap_all = lambda: 1 / 0
    unregistered = []
    monkeypatch.setattr(atexit, "unregister", unregistered.append)
    with pytest.raises(ZeroDivisionError):
        monitor.stop()
    assert Client.exited and monitor._lumbra is None
    assert unregistered == [monitor.stop] and not monitor._atexit_registered
    assert monitor._running is False


def test_client_errors_at_stop_are_ignored(monitors):
    monitor = monitors()
    monitor.start()

    class Client:
        progress = True

        def __exit__(self, *exc):
            raise RuntimeError("exit failed")

    client = monitor._lumbra = Client()
    monitor.stop()
    assert client.progress is False and monitor._lumbra is None


# ---- the public entry ----

@pytest.mark.parametrize(
    "policy, env, threshold_set, expected",
    [
        (" Loaded ", None, False, "loaded"),
        ("ALWAYS", "off", False, "always"),
        (None, " Off ", False, "off"),
        (None, "sometimes", False, "auto"),
        (None, "   ", True, "loaded"),
        (None, None, False, "auto"),
        (None, None, True, "loaded"),
    ],
)
def test_resolve_policy(monkeypatch, policy, env, threshold_set, expected):
    monkeypatch.delenv("OSTREL_REDADARA_POLICY", raising=False)
    if env is not None:
        monkeypatch.setenv("OSTREL_REDADARA_POLICY", env)
    assert rd._resolve_policy(policy, threshold_set, False) == expected


def test_invalid_policy_names_the_argument():
    with pytest.raises(ValueError) as raised:
        rd._resolve_policy("fast", False, False)
    assert str(raised.value) == (
        "redadara(policy='fast') must be one of ['always', 'auto', 'loaded', 'off']")


class Recorder:
    """Stands in for the monitor class and records how redadara() uses it."""

    log = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Recorder.log.append(("build", list(kwargs)))

    def start(self, frame):
        Recorder.log.append(("start", frame))

    def stop(self):
        Recorder.log.append(("stop", self))


@pytest.fixture
def recorder(monkeypatch, fresh_entry):
    Recorder.log = []
    monkeypatch.setattr(rd, "_RedadaraMonitor", Recorder)
    for var in ("OSTREL_REDADARA_THRESHOLD", "OSTREL_REDADARA_MAX_PAYLOAD_MB",
                "OSTREL_REDADARA_POLICY", "OSTREL_REDADARA_PREWARM"):
        monkeypatch.delenv(var, raising=False)
    yield Recorder
    monkeypatch.setattr(rd, "_active_monitor", None)


@pytest.mark.parametrize(
    "kwargs, env, threshold, gpu, policy",
    [
        ({}, {}, 85.0, None, "auto"),
        ({}, {"OSTREL_REDADARA_THRESHOLD": "70"}, 70.0, None, "auto"),
        ({}, {"OSTREL_REDADARA_THRESHOLD": "inf"}, 85.0, None, "auto"),
        ({"threshold": "90"}, {}, 90.0, None, "loaded"),
        ({"gpu_threshold": 50}, {}, 85.0, 50.0, "loaded"),
    ],
)
def test_entry_builds_the_monitor(recorder, monkeypatch, kwargs, env, threshold, gpu, policy):
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    monitor = rd.redadara(**kwargs, _caller_frame="frame")
    assert list(monitor.kwargs) == [
        "policy", "fast", "threshold", "gpu_threshold", "check_interval", "api_key", "api_url",
        "verbose", "min_seconds", "max_payload_bytes", "prewarm", "cooldown_base"]
    assert (monitor.kwargs["threshold"], monitor.kwargs["gpu_threshold"]) == (threshold, gpu)
    assert monitor.kwargs["policy"] == policy and monitor.kwargs["max_payload_bytes"] == 268435456
    assert rd._active_monitor is monitor and recorder.log[-1] == ("start", "frame")


@pytest.mark.parametrize("megabytes, payload", [
    ("0.5", 524288),
    ("1e302", int(1e302) * 1024 * 1024),
    ("1e308", 268435456),  # too large in bytes for a float: the built-in limit
])
def test_entry_reads_payload_and_prewarm_at_each_call(recorder, monkeypatch, megabytes, payload):
    monkeypatch.setenv("OSTREL_REDADARA_MAX_PAYLOAD_MB", megabytes)
    monkeypatch.setenv("OSTREL_REDADARA_PREWARM", " Yes ")
    monitor = rd.redadara(_caller_frame="f")
    assert (monitor.kwargs["max_payload_bytes"], monitor.kwargs["prewarm"]) == (payload, True)


def test_entry_retires_the_previous_monitor_first(recorder, monkeypatch):
    unregistered = []
    monkeypatch.setattr(atexit, "unregister", unregistered.append)
    first = rd.redadara(_caller_frame="f")
    recorder.log.clear()
    second = rd.redadara(_caller_frame="f")
    assert recorder.log[0] == ("stop", first) and recorder.log[1][0] == "build"
    assert unregistered == [first.stop] and rd._active_monitor is second


@pytest.mark.parametrize("bad", [{"threshold": None}, {"gpu_threshold": "x"}, {"policy": "fast"}])
def test_entry_errors_leave_the_previous_monitor_running(recorder, bad):
    first = rd.redadara(_caller_frame="f")
    with pytest.raises((TypeError, ValueError)):
        rd.redadara(**bad, _caller_frame="f")
    assert rd._active_monitor is first and ("stop", first) not in recorder.log


def test_deprecated_arguments_warn_at_the_caller(recorder):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rd.redadara(priority=False, _caller_frame="f")
        rd.redadara(priority=None, flexible=None, _caller_frame="f")
    assert len(caught) == 1 and caught[0].category is DeprecationWarning
    assert str(caught[0].message) == "redadara(priority=, flexible=) are not implemented and are ignored"
    assert caught[0].filename == __file__


def test_entry_takes_its_direct_callers_frame(recorder):
    import sys

    rd.redadara()
    assert recorder.log[-1] == ("start", sys._getframe(0))


def test_failed_start_is_logged_and_stopped(fresh_entry, monkeypatch, caplog):
    def broken_start(self, caller_frame=None):
        raise RuntimeError("no gate")

    monkeypatch.setattr(rd._RedadaraMonitor, "start", broken_start)
    monitor = rd.redadara(policy="off", _caller_frame=None)
    warning = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [(r.msg, str(r.args[0])) for r in warning] == [
        ("redadara monitor failed to start (%s) — feature disabled", "no gate")]
    assert rd._active_monitor is monitor and monitor._running is False


@pytest.mark.parametrize("call, message", [
    (lambda m: m.stop(*range(20)),
     r"^_RedadaraMonitor\.stop\(\) takes 1 positional argument but 21 were given$"),
    (lambda m: m.start(*range(8)),
     r"^_RedadaraMonitor\.start\(\) takes from 1 to 2 positional arguments but 9 were given$"),
    (lambda m: m.start(None, **{f"k{i}": i for i in range(20)}),
     r"^_RedadaraMonitor\.start\(\) got an unexpected keyword argument 'k0'$"),
])
def test_methods_report_wrong_arguments_as_python_does(monitors, call, message):
    # Long argument lists reach the binder, whatever their length.
    with pytest.raises(TypeError, match=message):
        call(monitors(policy="off"))

"""The per-call dispatcher: local runs and their timing, the cloud path's
failures and fallbacks, the outcome tables and the banner."""

import logging
import os
import signal

import pytest

import ostrel.redadara as rd
from redadara_support import Clock, unchanged_reply

R = rd.Reason


def work(x):
    return x * 2


SIG = rd._sig_key(work)


class SerializationError(Exception):
    pass


class RenamedSerializationError(SerializationError):
    pass


def dispatcher(make, decision=None, cloud=None, min_seconds=2.0):
    """A running monitor whose decision and cloud path are stubs."""
    monitor = make(policy="always", clock=Clock(), min_seconds=min_seconds, verbose=False)
    monitor._running = True
    monitor._should_offload = lambda *a: decision() if callable(decision) else decision
    monitor._maybe_prewarm = lambda: None
    monitor._under_gpu_pressure = lambda: False
    monitor.cloud_calls = []

    def cloud_execute(func, args, kwargs, gpu):
        monitor.cloud_calls.append((func, args, kwargs, gpu))
        if isinstance(cloud, BaseException):
            raise cloud
        return cloud

    monitor._cloud_execute = cloud_execute
    return monitor


def run(monitor, body=None, dt=0.0, x=21):
    """Dispatches one call of `work`; the local run advances the clock by dt."""
    runs = []

    def thunk():
        runs.append(x)
        monitor._clock.now += dt
        return body() if body else work(x)

    return monitor._dispatch(work, (x,), {}, SIG, "work", thunk), runs


LOCAL_RUNS = [
    # dt, reason, relaxed, benefit, demoted
    (2.0, R.NOT_HEAVY, False, True, False),  # exactly min_seconds proves it
    (1.0, R.UNPROVEN, True, False, True),
    (1.0, R.UNPROVEN, False, False, False),  # not relaxed-heavy: no demotion
    (1.0, R.NOT_HEAVY, True, False, False),  # only an UNPROVEN refusal demotes
]
# A decision refuses as UNPROVEN only a call it found relaxed-heavy: the row
# that says otherwise comes from a patched decision alone.
SETTLED_RUNS = [row for row in LOCAL_RUNS if row[1] is not R.UNPROVEN or row[2]]


def spending(clock, dt):
    """`work` whose run takes dt by the clock."""
    def work(x):
        clock.now += dt
        return x * 2

    return work


def settled_local_run(make, reason, relaxed, dt):
    """One wrapped call refused for `reason` by the monitor's own decision,
    with nothing patched (the per-call path runs every step itself); gives
    the monitor and the key the call is booked under."""
    clock = Clock()
    monitor = make(policy="auto", clock=clock, min_seconds=2.0, verbose=False)
    monitor._running = True
    monitor._load_gate = rd._LoadGate(clock)
    monitor._load_gate._overloaded = reason is R.UNPROVEN  # else not heavy
    func = spending(clock, dt)
    key = rd._sig_key(func)
    monitor._predict_cache[key] = False
    monitor._relaxed_cache[key] = relaxed
    assert rd._RedadaraCallable(func, monitor)(21) == 42
    return monitor, key


@pytest.mark.parametrize(
    "path, dt, reason, relaxed, benefit, demoted",
    [("patched", *row) for row in LOCAL_RUNS] + [("settled", *row) for row in SETTLED_RUNS],
)
def test_local_runs_are_timed_and_booked(monitors, path, dt, reason, relaxed, benefit, demoted):
    if path == "patched":
        monitor, key = dispatcher(monitors, rd._local(reason)), SIG
        monitor._relaxed_cache[SIG] = relaxed
        assert run(monitor, dt=dt) == (42, [21])
    else:
        monitor, key = settled_local_run(monitors, reason, relaxed, dt)
    assert monitor._observed_seconds[key] == dt
    assert (key in monitor._benefit_ok, key in monitor._demoted) == (benefit, demoted)


def test_a_long_run_readmits_a_demoted_function(monitors):
    monitor = dispatcher(monitors, rd._local(R.DEMOTED))
    monitor._demoted.add(SIG)
    run(monitor, dt=5.0)
    assert SIG not in monitor._demoted and SIG in monitor._benefit_ok


def test_failed_decision_runs_locally_untimed(monitors):
    def broken():
        raise ValueError("decision broke")

    monitor = dispatcher(monitors, broken)
    assert run(monitor, dt=9.0) == (42, [21])
    assert monitor._observed_seconds == {} and monitor._benefit_ok == set()


@pytest.mark.parametrize("failing_read, runs", [(1, []), (2, [21])])
def test_clock_errors_are_outside_the_guard(monitors, failing_read, runs):
    # Read before the decision and after the local run: its error reaches
    # the caller (docs/limits/what-is-watched.md says what is guarded).
    monitor = dispatcher(monitors, rd._local(R.NOT_HEAVY))
    reads = []

    def clock():
        reads.append(1)
        if len(reads) == failing_read:
            raise RuntimeError("clock broke")
        return 100.0

    monitor._clock = clock
    ran = []
    with pytest.raises(RuntimeError, match="clock broke"):
        monitor._dispatch(work, (21,), {}, SIG, "work", lambda: ran.append(21) or 42)
    assert ran == runs and monitor._observed_seconds == {}
    assert monitor._executing() == set()


def test_local_run_error_reaches_the_caller_unrecorded(monitors):
    monitor = dispatcher(monitors, rd._local(R.NOT_HEAVY))

    def body():
        raise KeyError("user")

    with pytest.raises(KeyError):
        run(monitor, body)
    assert monitor._observed_seconds == {}
    assert monitor._executing() == set()


def test_offload_success_clears_the_failure_count(monitors):
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud="remote")
    monitor._offload_failures[SIG] = 2
    assert run(monitor) == ("remote", [])
    assert monitor._offload_failures == {}
    assert monitor.cloud_calls == [(work, (21,), {}, False)]


class ScriptedService:
    """A service client whose runs fail or answer 0, one entry of the
    script per run."""

    def __init__(self, failures):
        self.failures = list(failures)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def run(self, shim, func, args, kwargs, settings, *rest, **options):
        if self.failures.pop(0):
            raise RuntimeError("down")
        return unchanged_reply(0, args, kwargs)


def settled_offloads(make, failures):
    """Wrapped calls of `work` that the monitor's own decision admits, with
    nothing patched (the per-call path runs every step itself), whose remote
    runs fail as scripted."""
    service = ScriptedService(failures)
    clock = Clock()
    monitor = make(policy="always", clock=clock, verbose=False, prewarm=False,
                   lumbra_factory=lambda: service)
    monitor._running = True
    wrapped = rd._RedadaraCallable(work, monitor)
    for _ in failures:
        clock.now += rd._LOOP_HOT_WINDOW + 1.0  # never a hot loop
        assert wrapped(21) in (0, 42)
    assert service.failures == []
    return monitor


@pytest.mark.parametrize("path", ["patched", "settled"])
@pytest.mark.parametrize(
    "failures, incompatible",
    [
        ([True, True, True], True),
        ([True, False, True, True], False),  # a success in between resets the count
    ],
)
def test_consecutive_failures_make_a_function_incompatible(monitors, path, failures,
                                                           incompatible):
    if path == "settled":
        monitor = settled_offloads(monitors, failures)
    else:
        monitor = dispatcher(monitors, rd._OFFLOAD)
        for failed in failures:
            monitor.cloud_calls.clear()
            monitor._cloud_execute = (
                (lambda *a: (_ for _ in ()).throw(RuntimeError("down"))) if failed
                else (lambda *a: 0)
            )
            run(monitor)
    assert (SIG in monitor._offload_incompatible) is incompatible


def test_cloud_failures_and_fallbacks(monitors, caplog):
    caplog.set_level(logging.WARNING, "ostrel.redadara")
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=RuntimeError("boom"))
    assert run(monitor) == (42, [21])
    assert monitor._offload_failures == {SIG: 1}
    record = caplog.records[-1]
    assert record.msg == "cloud offload of %s() failed (%s) — running locally"
    assert record.args[0] == "work" and str(record.args[1]) == "boom"

    # Nothing sent: no message, the count stays, not incompatible.
    monitor._cloud_execute = lambda *a: (_ for _ in ()).throw(rd._SubmitError("no client"))
    caplog.clear()
    assert run(monitor) == (42, [21])
    assert caplog.records == [] and monitor._offload_failures == {SIG: 1}
    assert SIG not in monitor._offload_incompatible


def test_serialization_error_by_class_name(monitors):
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=SerializationError("no pickle"))
    run(monitor)
    assert SIG in monitor._offload_incompatible and monitor._offload_failures == {}

    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=RenamedSerializationError("renamed"))
    run(monitor)
    assert SIG not in monitor._offload_incompatible and monitor._offload_failures == {SIG: 1}


def test_state_sync_error_runs_the_function_again_locally(monitors, caplog):
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=rd._StateSyncError("mutation lost"))
    assert run(monitor) == (42, [21])
    assert SIG in monitor._offload_incompatible
    assert "write-back for %s() unsafe" in caplog.records[-1].msg


def test_the_local_rerun_raises_as_a_plain_run(monitors):
    # It runs after the failure was handled: its exception carries no
    # context of the cloud failure.
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=RuntimeError("boom"))

    def body():
        raise KeyError("local too")

    with pytest.raises(KeyError) as raised:
        run(monitor, body)
    assert raised.value.__context__ is None


def test_a_run_that_changed_what_cannot_come_back_stays_local(monitors, caplog):
    caplog.set_level(logging.INFO, "ostrel.redadara")
    monitor = dispatcher(monitors, rd._OFFLOAD,
                         cloud=rd._EffectsError(R.SIDE_EFFECT, "count, file written: /tmp/x"))
    assert run(monitor) == (42, [21])
    # Recorded with its reason for later decisions; no failure is counted.
    assert monitor._remote_verdicts == {SIG: R.SIDE_EFFECT}
    assert monitor._offload_failures == {} and monitor._offload_incompatible == set()
    [record] = [r for r in caplog.records if r.name == "ostrel.redadara"
                and r.msg.startswith("redadara: a remote run")]
    assert record.levelno == logging.INFO
    assert record.getMessage() == ("redadara: a remote run of work() changed count, file "
                                   "written: /tmp/x — it runs locally from now on")


class RequestTooLarge(Exception):
    """The client's refusal of a call larger than a request may be."""


def test_a_call_too_large_to_send_keeps_the_function_local(monitors, caplog):
    caplog.set_level(logging.INFO, "ostrel.redadara")
    refusal = RequestTooLarge("the call of work would carry 314572800 bytes")
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=refusal)
    assert run(monitor) == (42, [21])
    # A verdict from the first refusal; no failure is counted.
    assert monitor._remote_verdicts == {SIG: R.TOO_LARGE}
    assert monitor._offload_failures == {} and monitor._offload_incompatible == set()
    [record] = [r for r in caplog.records if r.name == "ostrel.redadara"
                and "too large" in r.msg]
    assert record.levelno == logging.INFO
    assert record.getMessage() == ("redadara: a call of work() is too large to send (the call "
                                   "of work would carry 314572800 bytes) — it runs locally from "
                                   "now on")
    # The monitor's own decision keeps the next calls here before anything
    # is pickled.
    del monitor._should_offload
    decision = monitor._should_offload(work, (21,), {}, False)
    assert (decision.action, decision.reason) == (rd.Action.LOCAL, R.TOO_LARGE)
    assert run(monitor) == (42, [21]) and len(monitor.cloud_calls) == 1


class Alarm(Exception):
    pass


def ring(signum, frame):
    raise Alarm("time is up")


@pytest.mark.parametrize("from_handler", [True, False])
def test_what_the_programs_signal_handler_raises_is_the_programs(monitors, from_handler):
    previous = signal.signal(signal.SIGUSR1, ring)
    monitor = dispatcher(monitors, rd._OFFLOAD)

    def waits(*args):
        # The handler runs while this thread waits for the remote run.
        if from_handler:
            os.kill(os.getpid(), signal.SIGUSR1)
        raise Alarm("of the cloud path")

    monitor._cloud_execute = waits
    try:
        if from_handler:
            with pytest.raises(Alarm, match="time is up"):
                run(monitor)
            assert monitor._offload_failures == {}  # not a failed offload
        else:
            assert run(monitor) == (42, [21])
            assert monitor._offload_failures == {SIG: 1}
    finally:
        signal.signal(signal.SIGUSR1, previous)


def test_interrupts_pass_through_the_cloud_guard(monitors):
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        run(monitor)


def test_announcement_and_banner(monitors, capsys, caplog):
    caplog.set_level(logging.INFO, "ostrel.redadara")
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=1)
    monitor.verbose = True
    run(monitor)
    assert capsys.readouterr().out == "\n  \u2191 Redadara \u2192 Cloud: work()\n\n"
    assert ("Offloading %s() to cloud", ("work",)) in [(r.msg, r.args) for r in caplog.records]

    nameless = type("Callable", (), {"__call__": lambda self: 0})()
    monitor._announce_offload(nameless)
    assert "Cloud: func()" in capsys.readouterr().out


def test_announcement_failure_stops_the_call(monitors):
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=1)
    monitor._maybe_prewarm = lambda: (_ for _ in ()).throw(OSError("no thread"))
    with pytest.raises(OSError):
        run(monitor)
    assert monitor.cloud_calls == []


def test_nested_call_of_the_same_function_runs_directly(monitors):
    monitor = dispatcher(monitors, rd._local(R.NOT_HEAVY))
    decided = []
    monitor._should_offload = lambda *a: decided.append(1) or rd._local(R.NOT_HEAVY)

    def outer():
        inner, _ = run(monitor, x=1)
        return inner + 1

    assert run(monitor, outer) == (3, [21])
    assert decided == [1]


def test_forward_window_rescan_per_call(monitors):
    monitor = dispatcher(monitors, rd._local(R.NOT_HEAVY))
    namespace = {}
    monitor._caller_globals = namespace
    monitor._forward_names = {"late"}
    monitor._forward_open = True
    monitor._hook_started_at = monitor._clock.now
    scans = []
    monitor._wrap_scope = scans.append
    run(monitor)
    assert scans == [namespace] and monitor._forward_open is True
    # Exactly at the deadline the window closes without a scan.
    monitor._clock.now += rd._HOOK_DEADLINE
    run(monitor)
    assert scans == [namespace] and monitor._forward_open is False


def test_forward_window_closes_on_a_rescan_error(monitors):
    monitor = dispatcher(monitors, rd._local(R.NOT_HEAVY))
    monitor._caller_globals = {}
    monitor._forward_open = True
    monitor._hook_started_at = monitor._clock.now
    monitor._wrap_scope = lambda ns: 1 / 0
    assert run(monitor) == (42, [21])
    assert monitor._forward_open is False


def test_failure_count_limit_of_one(monitors, monkeypatch):
    monkeypatch.setattr(rd, "_OFFLOAD_FAIL_MAX", 1)
    monitor = dispatcher(monitors, rd._OFFLOAD, cloud=RuntimeError("x"))
    run(monitor)
    assert SIG in monitor._offload_incompatible

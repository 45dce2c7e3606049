"""The admission decision: policy, heaviness, load, outcome tables,
cooldown, hot-loop guard, then the safety chain."""

import math
import random

import pytest

import ostrel.redadara as rd
from redadara_support import Clock, unchanged_reply

R = rd.Reason


def job(x):
    return x


SIG = rd._sig_key(job)
SAFE = object()


def prepared(make, policy, pressure=False, strict=False, relaxed=False, cooldown=False):
    """A monitor whose verdicts are stubs that record each question asked."""
    monitor = make(policy=policy, clock=Clock())
    monitor.asked = []

    def answer(question, value):
        def stub(*args):
            monitor.asked.append(question)
            return value
        return stub

    monitor._under_pressure = answer("pressure", pressure)
    monitor._predict_heavy = answer("strict", strict)
    monitor._relaxed_heavy = answer("relaxed", relaxed)
    monitor._in_cooldown = answer("cooldown", cooldown)
    monitor._offload_safety = lambda func, args, kwargs, is_method=False: SAFE
    return monitor


def decide(monitor):
    decision = monitor._should_offload(job, (1,), {})
    return decision if decision is SAFE else decision.reason


class Service:
    """A service client whose every run answers "remote"."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def run(self, shim, func, args, kwargs, settings, *rest, **options):
        return unchanged_reply("remote", args, kwargs)


def settled(make, policy, pressure=False, strict=False, relaxed=False, cooldown=False):
    """A running monitor whose methods are all the class's own: the answers
    are the state they read (the load gate's flag, the verdict caches, the
    client's retry time), so the C++ steps call one another directly."""
    clock = Clock()
    monitor = make(policy=policy, clock=clock, verbose=False, prewarm=False,
                   lumbra_factory=Service)
    monitor._running = True
    monitor._load_gate = rd._LoadGate(clock)
    monitor._load_gate._overloaded = pressure
    monitor._predict_cache[SIG] = strict
    monitor._relaxed_cache[SIG] = relaxed
    if cooldown:
        monitor._lumbra_retry_at = clock.now + 1.0
    return monitor


def decide_settled(monitor):
    """The decision on one call of `job`, made once through the method and
    then by a wrapped call, where the per-call path runs every step itself:
    the wrapped call runs remotely exactly when the call was admitted."""
    decision = monitor._should_offload(job, (1,), {})
    ran = rd._RedadaraCallable(job, monitor)(1)
    outcome = SAFE if decision is rd._OFFLOAD else decision.reason
    assert ran == ("remote" if outcome is SAFE else 1)
    return outcome


@pytest.fixture(params=["patched", "settled"])
def deciding(request, monitors):
    """Builds a monitor for one row, lets `book` fill its tables and decides
    a call of `job`, both ways: "patched" stubs the verdict methods on the
    instance (every step then goes through Python attributes); "settled"
    patches nothing. Gives the monitor and the outcome; the questions asked
    are known only of stubs."""

    def run(policy, book=lambda monitor: None, **answers):
        patched = request.param == "patched"
        monitor = (prepared if patched else settled)(monitors, policy, **answers)
        book(monitor)
        return monitor, (decide if patched else decide_settled)(monitor)

    return run


@pytest.mark.parametrize(
    "policy, pressure, strict, relaxed, expected, asked",
    [
        ("off", True, True, True, R.POLICY_OFF, []),
        ("always", False, False, False, SAFE, ["cooldown"]),
        ("loaded", False, True, True, R.NOT_OVERLOADED, ["pressure"]),
        ("loaded", True, True, False, SAFE, ["pressure", "strict", "cooldown"]),
        ("loaded", True, False, False, R.NOT_HEAVY, ["pressure", "strict", "relaxed"]),
        ("loaded", True, False, True, R.UNPROVEN, ["pressure", "strict", "relaxed"]),
        ("auto", False, True, False, SAFE, ["strict", "cooldown"]),
        ("auto", False, False, True, R.NOT_HEAVY, ["strict", "pressure"]),
        ("auto", True, False, True, R.UNPROVEN, ["strict", "pressure", "relaxed"]),
        ("auto", True, False, False, R.NOT_HEAVY, ["strict", "pressure", "relaxed"]),
        # Any other stored policy takes the "auto" branch.
        ("AUTO", False, True, False, SAFE, ["strict", "cooldown"]),
    ],
)
def test_admission_by_policy(deciding, policy, pressure, strict, relaxed, expected, asked):
    monitor, outcome = deciding(policy, pressure=pressure, strict=strict, relaxed=relaxed)
    assert outcome == expected
    assert getattr(monitor, "asked", asked) == asked


def test_policy_off_records_nothing(monitors):
    monitor = prepared(monitors, "off")
    assert decide(monitor) is R.POLICY_OFF
    assert monitor._recent_calls == {}


@pytest.mark.parametrize(
    "tables, relaxed_only, expected",
    [
        ({"_demoted": True}, False, R.DEMOTED),
        ({"_demoted": True, "_benefit_ok": True}, True, R.DEMOTED),
        ({"_benefit_ok": True}, True, SAFE),
        ({"_offload_incompatible": True}, False, R.INCOMPATIBLE),
        ({"_offload_incompatible": True, "_benefit_ok": True}, True, R.INCOMPATIBLE),
        # What a remote run proved: the reason it gave.
        ({"_remote_verdicts": R.SIDE_EFFECT}, False, R.SIDE_EFFECT),
        ({"_remote_verdicts": R.UNSYNCABLE_MUTATION, "_benefit_ok": True}, True,
         R.UNSYNCABLE_MUTATION),
        ({"_remote_verdicts": R.SIDE_EFFECT, "_offload_incompatible": True}, False,
         R.INCOMPATIBLE),
    ],
)
def test_outcome_tables(deciding, tables, relaxed_only, expected):
    def booked(monitor):
        for table, value in tables.items():
            if table == "_remote_verdicts":
                monitor._remote_verdicts[SIG] = value
            else:
                getattr(monitor, table).add(SIG)

    monitor, outcome = deciding("auto", pressure=True, strict=not relaxed_only, relaxed=True,
                                book=booked)
    assert outcome == expected
    if expected is not SAFE:
        assert monitor._recent_calls == {}


def test_cooldown_refuses_before_the_hot_loop_guard(deciding):
    monitor, outcome = deciding("always", cooldown=True)
    assert outcome is R.COOLDOWN
    assert monitor._recent_calls == {}


def test_hot_loop_guard_counts_refused_calls(monitors):
    monitor = prepared(monitors, "always")
    clock = monitor._clock
    results = []
    for _ in range(5):
        results.append(decide(monitor))
        clock.now += 1.0
    assert results == [SAFE, SAFE, SAFE, R.LOOP_HOT, R.LOOP_HOT]
    # A call exactly the window old still counts; past it, it is pruned.
    clock.now = 100.0 + rd._LOOP_HOT_WINDOW
    assert decide(monitor) is R.LOOP_HOT
    assert monitor._recent_calls[SIG][0] == 100.0
    clock.now += 100.0
    assert decide(monitor) is SAFE
    assert monitor._recent_calls[SIG] == [clock.now]


def test_a_tight_loop_keeps_a_few_call_times(monitors):
    monitor = prepared(monitors, "always")
    clock = monitor._clock
    results = []
    for _ in range(100_000):  # half a second of a tight loop
        clock.now += 5e-6
        results.append(decide(monitor))
    assert results[:4] == [SAFE, SAFE, SAFE, R.LOOP_HOT] and set(results[3:]) == {R.LOOP_HOT}
    times = monitor._recent_calls[SIG]
    assert len(times) <= 2 * (rd._LOOP_HOT_MAX + 1) + 1
    assert times[-1] == clock.now and times == sorted(times)


class ListGuard:
    """The guard as a list of every call time that the window keeps."""

    def __init__(self):
        self.times = []

    def hot(self, now):
        self.times.append(now)
        cutoff = now - rd._LOOP_HOT_WINDOW
        while self.times and self.times[0] < cutoff:
            del self.times[0]
        return len(self.times) > rd._LOOP_HOT_MAX


def clock_moves(rng):
    """Tight runs, pauses, ties, jumps back, whole-number times."""
    now = 100.0
    while True:
        move = rng.random()
        if move < 0.6:
            now += rng.choice([1e-3, 0.25, 0.0])
        elif move < 0.75:
            now += rng.uniform(0.0, 40.0)
        elif move < 0.85:
            now -= rng.uniform(0.0, 30.0)
        elif move < 0.95:
            now = float(round(now))
        else:
            now = int(now)
        yield now


@pytest.mark.parametrize("seed", range(6))
def test_hot_loop_guard_decides_as_a_list_of_every_call_time(monitors, monkeypatch, seed):
    # Clocks that jump back, and window and limit changes between calls
    # (the limit only lowered): every decision is the one a list of every
    # call time gives, and the list holds that list's latest times.
    rng = random.Random(seed)
    monitor = prepared(monitors, "always")
    model = ListGuard()
    monkeypatch.setattr(rd, "_LOOP_HOT_MAX", 6)
    for step, now in zip(range(3000), clock_moves(rng)):
        if rng.random() < 0.01:
            monkeypatch.setattr(rd, "_LOOP_HOT_WINDOW", rng.choice([20.0, 5.0, 0.0, 0.5, 60]))
        if rng.random() < 0.002:
            monkeypatch.setattr(rd, "_LOOP_HOT_MAX", rng.choice([rd._LOOP_HOT_MAX - 1, 2.5, 0]))
        monitor._clock.now = now
        expected = R.LOOP_HOT if model.hot(now) else SAFE
        assert decide(monitor) is expected, step
        times, every = monitor._recent_calls[SIG], model.times
        assert len(times) <= 2 * 7 + 1
        assert times[1:] == every[len(every) - len(times) + 1:] and times[0] in every


def test_a_time_that_is_not_a_number_stops_the_pruning(monitors):
    monitor = prepared(monitors, "always")
    clock = monitor._clock
    clock.now = math.nan
    assert decide(monitor) is SAFE
    for step in range(1, 20):
        clock.now = 100.0 + step * 1000.0  # each far past the window
        assert decide(monitor) is (SAFE if step < 3 else R.LOOP_HOT)
    times = monitor._recent_calls[SIG]
    assert math.isnan(times[0]) and times[-1] == clock.now and len(times) < 10


def test_hot_loop_limit_zero_refuses_every_call(monitors, monkeypatch):
    monkeypatch.setattr(rd, "_LOOP_HOT_MAX", 0)
    assert decide(prepared(monitors, "always")) is R.LOOP_HOT


def test_safety_chain_receives_the_call(monitors):
    monitor = prepared(monitors, "always")
    seen = []
    monitor._offload_safety = lambda *args: seen.append(args) or SAFE
    assert monitor._should_offload(job, (1, 2), {"k": 3}, True) is SAFE
    assert seen == [(job, (1, 2), {"k": 3}, True)]


def test_the_monitors_own_cooldown_test_is_consulted(monitors):
    clock = Clock()
    monitor = monitors(policy="always", clock=clock)
    monitor._offload_safety = lambda *args: SAFE
    monitor._lumbra_retry_at = clock.now + 1.0
    assert decide(monitor) is R.COOLDOWN
    clock.now += 1.0  # the retry time itself ends the cooldown
    assert decide(monitor) is SAFE
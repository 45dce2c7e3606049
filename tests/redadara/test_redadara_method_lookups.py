"""A wrapped method's lookup answers with what the monitor holds now, also
after lookups and calls of it went the fast way: a verdict stored, a table
changed in place or replaced, a verdict method replaced on the monitor or
its class, the monitor stopped, are each obeyed at the next lookup, whether
the program takes the method as a value or calls it (`obj.method(...)`,
which calls the descriptor with the instance and makes no bound object)."""

import threading

import pytest

import ostrel.redadara as rd
from redadara_support import Clock, replaced_verdict

SOURCE = """
    import numpy as np

    SEEN = None  # called by each run of Vec.simulate when set

    class Vec:
        def __init__(self, x):
            self.x = x

        def get(self):
            return self.x

        def simulate(self, n):
            total = 0
            for i in range(n):
                total += i
            if SEEN:
                SEEN()
            return total + self.x

        def fit(self, a):
            return float(np.dot(a, a)) + self.x

    class Sub(Vec):
        def simulate(self, n):
            return super().simulate(n) + 1

    def call_get(v):
        return v.get()

    def call_simulate(v):
        return v.simulate(3)

    def through_class(v):
        return Vec.simulate, Vec.simulate(v, 3)
"""

LIGHT, RELAXED = "get", "simulate"


@pytest.fixture
def program(monitors, fixture_module):
    """The module, and a monitor running under "loaded" without a load gate
    that has wrapped its classes: a monitored call is refused for want of
    load, runs locally and is timed in `_observed_seconds`."""
    mod = fixture_module(SOURCE)
    monitor = monitors(policy="loaded", verbose=False)
    monitor._running = True
    monitor._wrap_class(mod.Vec)
    monitor._wrap_class(mod.Sub)
    return mod, monitor


def sig_of(mod, name):
    return mod.Vec.__dict__[name]._sig


def monitored(mod, monitor, name, how):
    """Whether `v.<name>` is monitored: as a value, it is a monitored bound
    method; called, its call is timed."""
    v = mod.Vec(1)
    if how == "value":
        return type(getattr(v, name)) is rd._BoundRedadara
    monitor._observed_seconds.clear()
    call = getattr(mod, f"call_{name}")
    assert call(v) == (1 if name == LIGHT else 4)
    return sig_of(mod, name) in monitor._observed_seconds


def settled(mod, monitor, name, how, expected):
    """Looks the method up or calls it a few times, each with the expected
    answer: before and after the monitor's running flag flips and flips
    back, so that the last ones take what the first ones computed the fast
    way."""
    for _ in range(2):
        assert monitored(mod, monitor, name, how) is expected
    running = monitor._running
    monitor._running = not running
    monitor._running = running
    for _ in range(2):
        assert monitored(mod, monitor, name, how) is expected


HOW = pytest.mark.parametrize("how", ["value", "call"])


@HOW
def test_a_light_method_is_plain_and_a_heavy_one_monitored(program, how):
    mod, monitor = program
    settled(mod, monitor, LIGHT, how, False)
    settled(mod, monitor, RELAXED, how, True)
    assert type(mod.Vec(1).fit) is rd._BoundRedadara
    # Through the class, the plain function, never monitored: also once the
    # interpreter has specialised the lookups.
    monitor._observed_seconds.clear()
    for _ in range(10):
        assert mod.through_class(mod.Vec(1)) == (mod.Vec.__dict__[RELAXED]._func, 4)
    assert not monitor._observed_seconds


@HOW
@pytest.mark.parametrize("cache", ["_predict_cache", "_relaxed_cache"])
def test_a_verdict_stored_afresh_is_obeyed_at_the_next_lookup(program, how, cache):
    mod, monitor = program
    settled(mod, monitor, LIGHT, how, False)
    getattr(monitor, cache)[sig_of(mod, LIGHT)] = True
    assert monitored(mod, monitor, LIGHT, how)
    getattr(monitor, cache)[sig_of(mod, LIGHT)] = False
    assert not monitored(mod, monitor, LIGHT, how)
    # A cache replaced whole.
    setattr(monitor, cache, {sig_of(mod, LIGHT): True})
    assert monitored(mod, monitor, LIGHT, how)


class Holding:
    """A table that says it holds everything, and notes each question."""

    def __init__(self):
        self.asked = []

    def __contains__(self, key):
        self.asked.append(key)
        return True


@HOW
@pytest.mark.parametrize("table", ["_demoted", "_offload_incompatible"])
def test_a_table_changed_in_place_or_replaced_is_obeyed_at_the_next_lookup(program, how, table):
    mod, monitor = program
    sig = sig_of(mod, RELAXED)
    settled(mod, monitor, RELAXED, how, True)
    getattr(monitor, table).add(sig)
    settled(mod, monitor, RELAXED, how, False)
    getattr(monitor, table).discard(sig)
    settled(mod, monitor, RELAXED, how, True)
    setattr(monitor, table, {sig})
    assert not monitored(mod, monitor, RELAXED, how)
    holding = Holding()
    setattr(monitor, table, holding)
    assert not monitored(mod, monitor, RELAXED, how) and holding.asked == [sig]


@HOW
@pytest.mark.parametrize("where", ["instance", "class"])
@pytest.mark.parametrize("verdict", ["_predict_heavy", "_relaxed_heavy"])
def test_a_verdict_method_replaced_is_asked_at_the_next_lookup(program, monkeypatch, how, where,
                                                               verdict):
    mod, monitor = program
    settled(mod, monitor, LIGHT, how, False)
    asked = replaced_verdict(monkeypatch, monitor, verdict, where, True)
    assert monitored(mod, monitor, LIGHT, how)
    assert asked and asked[-1] is mod.Vec.__dict__[LIGHT]._func
    monkeypatch.undo()
    asked.clear()
    settled(mod, monitor, LIGHT, how, False)
    assert asked == []


@HOW
def test_a_stopped_or_other_monitor_gives_plain_methods(program, monitors, how):
    mod, monitor = program
    settled(mod, monitor, RELAXED, how, True)
    monitor._running = False
    settled(mod, monitor, RELAXED, how, False)
    monitor._running = True
    settled(mod, monitor, RELAXED, how, True)
    # A dictionary put in the monitor's place holds what counts.
    monitor.__dict__ = {**monitor.__dict__, "_running": False}
    assert not monitored(mod, monitor, RELAXED, how)
    monitor.__dict__ = {**monitor.__dict__, "_running": True}
    assert monitored(mod, monitor, RELAXED, how)
    # The descriptor given another monitor.
    mod.Vec.__dict__[RELAXED]._monitor = monitors(policy="loaded")
    assert not monitored(mod, monitor, RELAXED, how)


def test_a_function_given_other_code_is_looked_up_under_its_new_key(program):
    mod, monitor = program
    settled(mod, monitor, LIGHT, "value", False)
    settled(mod, monitor, RELAXED, "value", True)
    mod.Vec.__dict__[LIGHT]._func.__code__ = mod.Vec.__dict__[RELAXED]._func.__code__
    assert type(mod.Vec(1).get) is rd._BoundRedadara


def test_super_subclasses_and_instance_attributes_decide_as_lookups(program):
    mod, monitor = program
    sig = sig_of(mod, RELAXED)
    for _ in range(3):
        monitor._observed_seconds.clear()
        # The subclass's own method is plain user code of its own key;
        # through super() the wrapped one is monitored for the instance.
        assert mod.call_simulate(mod.Sub(1)) == 5 and sig in monitor._observed_seconds
    v = mod.Vec(1)
    v.simulate = lambda n: "own"
    monitor._observed_seconds.clear()
    assert mod.call_simulate(v) == "own" and not monitor._observed_seconds
    # Called without an instance, the descriptor calls its function.
    with pytest.raises(TypeError, match="missing 2 required positional arguments"):
        mod.Vec.__dict__[RELAXED]()


def test_a_method_heavy_only_under_load_is_dispatched_once_load_comes(monitors, fixture_module):
    """Under "auto" a relaxed-heavy method's calls are decided: refused as not
    heavy while there is no load, and under load refused as unproven, whose
    short local run demotes the method, after which lookups are plain."""
    mod = fixture_module(SOURCE)
    monitor = monitors(policy="auto", verbose=False)
    monitor._running = True
    monitor._load_gate = rd._LoadGate(Clock())  # samples nothing: its flag is the test's
    monitor._wrap_class(mod.Vec)
    sig = sig_of(mod, RELAXED)
    settled(mod, monitor, RELAXED, "call", True)
    assert sig not in monitor._demoted
    monitor._load_gate._overloaded = True
    assert monitored(mod, monitor, RELAXED, "call")
    assert sig in monitor._demoted
    settled(mod, monitor, RELAXED, "call", False)


def test_threads_see_their_own_executing_sets(program):
    """During a monitored call the key is in the executing set of its thread
    only, the very set `_executing()` gives there."""
    mod, monitor = program
    sig = sig_of(mod, RELAXED)
    seen = {}

    def note():
        seen[threading.current_thread().name] = (sig in monitor._executing(),
                                                 monitor._executing() is monitor._tls.stack)

    mod.SEEN = note
    for _ in range(3):
        mod.call_simulate(mod.Vec(1))
    worker = threading.Thread(target=lambda: [mod.call_simulate(mod.Vec(1)) for _ in range(3)],
                              name="worker")
    worker.start()
    worker.join()
    assert seen == {"MainThread": (True, True), "worker": (True, True)}
    assert sig not in monitor._executing()

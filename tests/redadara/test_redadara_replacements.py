"""The per-call path runs its own steps directly only while nothing was
replaced: a module global, a monitor method on the instance, on the class
or through a subclass, replaced after calls have gone the direct way, is
obeyed at the next call, and with the objects a Python dispatcher passes."""

import enum
import threading
import time

import pytest

import ostrel.redadara as rd
from redadara_support import Clock, replaced_verdict

R = rd.Reason
METHODS = ["_dispatch", "_dispatch_inner", "_executing", "_should_offload", "_under_pressure",
           "_record_local_time"]


def work(x, k=0):
    return x * 2 + k


def running(make, cls=None, policy="loaded", **kwargs):
    """A monitor under "loaded" without a load gate: calls are refused as
    NOT_OVERLOADED, run locally and timed. Not started: nothing to stop."""
    monitor = (cls or rd._RedadaraMonitor)(policy=policy, verbose=False, **kwargs)
    monitor._running = True
    return monitor


def warmed(monitor):
    """A function wrapper whose calls have already gone the direct way."""
    wrapper = rd._RedadaraCallable(work, monitor)
    for x in range(3):
        assert wrapper(x) == 2 * x
    return wrapper


def spy(seen, name, original):
    def patched(*args, **kwargs):
        seen.append((name, args, kwargs))
        return original(*args, **kwargs)

    return patched


@pytest.mark.parametrize("name", METHODS)
def test_a_method_set_on_the_instance_is_obeyed_at_the_next_call(monitors, name):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    seen = []
    setattr(monitor, name, spy(seen, name, getattr(monitor, name)))
    assert wrapper(5, k=1) == 11
    assert [entry[0] for entry in seen] == [name]
    del monitor.__dict__[name]
    seen.clear()
    assert wrapper(5) == 10 and seen == []


@pytest.mark.parametrize("name", METHODS)
def test_a_method_set_on_the_class_is_obeyed_and_undone(monitors, monkeypatch, name):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    seen = []
    monkeypatch.setattr(rd._RedadaraMonitor, name,
                        spy(seen, name, getattr(rd._RedadaraMonitor, name)))
    assert wrapper(5) == 10
    assert [entry[0] for entry in seen] == [name]
    monkeypatch.undo()
    seen.clear()
    assert wrapper(5) == 10 and seen == []
    assert monitor._observed_seconds[rd._sig_key(work)] >= 0.0


@pytest.mark.parametrize("name", METHODS)
def test_a_method_of_a_subclass_is_obeyed(monitors, name):
    seen = []
    Sub = type("Sub", (rd._RedadaraMonitor,),
               {name: spy(seen, name, getattr(rd._RedadaraMonitor, name))})
    wrapper = warmed(running(monitors, Sub))
    seen.clear()
    assert wrapper(5) == 10
    assert [entry[0] for entry in seen] == [name]


def test_a_patched_decision_receives_the_call_as_python_would_pass_it(monitors):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    seen = []
    monitor._should_offload = lambda *args: seen.append(args) or rd._local(R.NOT_HEAVY)
    assert wrapper(5, k=1) == 11
    [(func, args, kwargs, is_method)] = seen
    assert (func, args, kwargs, is_method) == (work, (5,), {"k": 1}, False)
    assert type(args) is tuple and type(kwargs) is dict


def test_a_patched_dispatcher_sees_a_monitored_method_call(monitors, tmp_path):
    monitor = running(monitors)

    class Model:
        def simulate(self, x):
            return x + 1

    model = Model()
    bound = rd._BoundRedadara(Model.simulate, model, monitor, rd._sig_key(Model.simulate),
                              "simulate")
    assert bound(1) == 2
    seen = []
    monitor._dispatch = lambda *args, **kwargs: seen.append((args, kwargs)) or args[5]()
    assert bound(1) == 2
    [((func, args, kwargs, sig, label, thunk), options)] = seen
    assert (func, args, kwargs, label, options) == (Model.simulate, (model, 1), {}, "simulate",
                                                    {"is_method": True})


class Recording:
    """Stands for an enum: each member read through it is noted."""

    def __init__(self, seen, name, original):
        self._seen, self._name, self._original = seen, name, original

    def __getattr__(self, member):
        self._seen.append((self._name, member))
        return getattr(self._original, member)


def obeyed_while_replaced(monitor, monkeypatch, owner, name, stand_in=spy):
    """Replaces owner.<name> by a stand-in after calls have gone the direct
    way: the next call goes through the stand-in, and once it is undone no
    call does."""
    wrapper = warmed(monitor)
    seen = []
    monkeypatch.setattr(owner, name, stand_in(seen, name, getattr(owner, name)))
    assert wrapper(5) == 10
    assert seen and {entry[0] for entry in seen} == {name}
    monkeypatch.undo()
    seen.clear()
    assert wrapper(5) == 10 and seen == []


@pytest.mark.parametrize("name", ["_local", "_sig_key", "Decision", "Action", "Reason"])
def test_a_module_global_replaced_is_obeyed_at_the_next_call(monitors, monkeypatch, name):
    stand_in = Recording if isinstance(getattr(rd, name), enum.EnumType) else spy
    obeyed_while_replaced(running(monitors), monkeypatch, rd, name, stand_in)


def test_a_replaced_clock_times_the_next_call(monitors):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    monitor._clock = Clock(now=7.0)
    wrapper(1)
    assert monitor._observed_seconds[rd._sig_key(work)] == 0.0
    assert type(monitor._observed_seconds[rd._sig_key(work)]) is float


def test_the_default_clock_gives_a_float_duration(monitors):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    before = time.monotonic()
    wrapper(1)
    spent = time.monotonic() - before
    dt = monitor._observed_seconds[rd._sig_key(work)]
    assert type(dt) is float and 0.0 <= dt <= spent


def test_a_replaced_instance_dictionary_is_watched_afresh(monitors):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    monitor.__dict__ = dict(monitor.__dict__)
    warmed(monitor)
    seen = []
    monitor._record_local_time = lambda *args: seen.append(args)
    wrapper(2)
    assert len(seen) == 1 and seen[0][2] >= 0.0 and seen[0][3] is R.NOT_OVERLOADED


@pytest.mark.parametrize("on_class", [False, True])
def test_a_method_replaced_during_the_call_is_obeyed_by_that_call(monitors, monkeypatch, on_class):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    seen = []

    def clock():
        # The clock runs right after the decision starts; what it replaces
        # is what the rest of this very call must use.
        if on_class:
            monkeypatch.setattr(rd._RedadaraMonitor, "_record_local_time",
                                lambda self, *args: seen.append(args))
        else:
            monitor._record_local_time = lambda *args: seen.append(args)
        return 1.0

    monitor._clock = clock
    assert wrapper(3) == 6
    [(func, sig, dt, reason)] = seen
    assert (func, sig, dt, reason) == (work, rd._sig_key(work), 0.0, R.NOT_OVERLOADED)



@pytest.mark.parametrize("cls, name", [("Decision", "__init__"),
                                       ("_LoadGate", "sustained_overloaded")])
def test_a_method_set_on_a_record_or_gate_class_is_obeyed(monitors, monkeypatch, cls, name):
    monitor = running(monitors)
    monitor._load_gate = rd._LoadGate(Clock())
    obeyed_while_replaced(monitor, monkeypatch, getattr(rd, cls), name)


def test_a_monitor_dictionary_freed_and_made_again_is_watched_afresh(monitors):
    # A freed dictionary's memory is what the next dictionary made gets: the
    # new monitor's dictionary must be watched itself, not taken for the
    # freed one.
    for _ in range(5):
        freed = running(rd._RedadaraMonitor)
        warmed(freed)
        monitor = running(monitors)
        del freed
        monitor.__dict__ = {**monitor.__dict__}
        wrapper = warmed(monitor)
        seen = []
        monitor._record_local_time = lambda *args: seen.append(args)
        wrapper(2)
        assert len(seen) == 1


def test_a_function_given_other_code_is_decided_under_its_new_key(monitors, monkeypatch):
    # Every admitted call is refused by the hot-loop guard, which notes it
    # under the key its decision used.
    monkeypatch.setattr(rd, "_LOOP_HOT_MAX", 0)
    monitor = running(monitors, policy="always")

    def first(x):
        return x * 2

    def other(x):
        return x * 2

    wrapper = rd._RedadaraCallable(first, monitor)
    assert wrapper(1) == 2 and list(monitor._recent_calls) == [rd._sig_key(first)]
    first.__code__ = other.__code__
    assert wrapper(1) == 2 and rd._sig_key(other) in monitor._recent_calls


# ---- what the road of a call kept local reads, changed after calls took it

LOOP = """
    def simulate(n):
        total = 0
        for i in range(n):
            total += i
        return total
"""


def warmed_under(monitor, func, times=3):
    """A wrapper of `func` whose calls have already gone the direct way."""
    wrapper = rd._RedadaraCallable(func, monitor)
    for _ in range(times):
        wrapper(2)
    return wrapper


class Noting(dict):
    """A table that notes what is stored into it."""

    def __init__(self):
        super().__init__()
        self.stored = []

    def __setitem__(self, key, value):
        self.stored.append(key)
        super().__setitem__(key, value)


def test_a_timings_table_replaced_is_written_at_the_next_call(monitors):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    sig = rd._sig_key(work)
    monitor._observed_seconds = {}
    wrapper(1)
    assert list(monitor._observed_seconds) == [sig]
    monitor._observed_seconds = Noting()
    wrapper(1)
    assert monitor._observed_seconds.stored == [sig]


@pytest.mark.parametrize("least", [0.0, 0, -1])
def test_a_minimum_time_lowered_proves_the_next_call(monitors, least):
    monitor = running(monitors)
    wrapper = warmed(monitor)
    assert not monitor._benefit_ok
    monitor.min_seconds = least
    wrapper(1)
    assert monitor._benefit_ok == {rd._sig_key(work)}


def loaded_gate(monitors, policy="auto"):
    """A running monitor with a load gate that samples nothing: its flag is
    what a test sets."""
    monitor = running(monitors, policy=policy)
    monitor._load_gate = rd._LoadGate(time.monotonic)
    return monitor


def test_a_function_heavy_only_under_load_is_decided_once_load_comes(monitors, fixture_module):
    """Under "auto" a relaxed-heavy function is refused as not heavy while
    there is no load; once the gate reports it, its call is refused as not
    yet proven, and the short local run demotes it."""
    simulate = fixture_module(LOOP).simulate
    monitor = loaded_gate(monitors)
    wrapper = warmed_under(monitor, simulate)
    assert not monitor._demoted
    monitor._load_gate._overloaded = True
    wrapper(2)
    assert monitor._demoted == {rd._sig_key(simulate)}


def test_a_policy_changed_is_obeyed_at_the_next_call(monitors, fixture_module):
    simulate = fixture_module(LOOP).simulate
    monitor = loaded_gate(monitors, policy="off")
    monitor._load_gate._overloaded = True
    wrapper = warmed_under(monitor, simulate)
    assert not monitor._demoted
    monitor.policy = "auto"
    wrapper(2)
    assert monitor._demoted == {rd._sig_key(simulate)}


@pytest.mark.parametrize("where", ["instance", "class"])
@pytest.mark.parametrize("verdict", ["_predict_heavy", "_relaxed_heavy"])
def test_a_verdict_method_replaced_is_asked_at_the_next_call(monitors, monkeypatch, where, verdict):
    monitor = loaded_gate(monitors)
    # The relaxed verdict is asked only under load.
    monitor._load_gate._overloaded = verdict == "_relaxed_heavy"
    wrapper = warmed(monitor)
    asked = replaced_verdict(monkeypatch, monitor, verdict, where, False)
    assert wrapper(5) == 10 and asked == [work]
    monkeypatch.undo()
    asked.clear()
    assert wrapper(5) == 10 and asked == []


@pytest.fixture
def admitted(monitors, monkeypatch):
    """A monitor under "auto" whose decision admits `work` as strictly heavy
    and refuses it at the hot-loop guard, which notes each call it sees."""
    monkeypatch.setattr(rd, "_LOOP_HOT_MAX", 0)
    monitor = loaded_gate(monitors)
    wrapper = warmed(monitor)
    return monitor, wrapper, rd._sig_key(work)


def test_a_verdict_stored_afresh_is_obeyed_at_the_next_call(admitted):
    monitor, wrapper, sig = admitted
    assert sig not in monitor._recent_calls
    monitor._predict_cache[sig] = True
    wrapper(1)
    assert len(monitor._recent_calls[sig]) == 1


@pytest.mark.parametrize("table", ["_demoted", "_offload_incompatible"])
def test_a_refusing_table_changed_in_place_is_obeyed_at_the_next_call(admitted, table):
    monitor, wrapper, sig = admitted
    monitor._predict_cache[sig] = True
    wrapper(1)
    getattr(monitor, table).add(sig)
    wrapper(1)
    assert len(monitor._recent_calls[sig]) == 1  # refused before the guard
    getattr(monitor, table).discard(sig)
    wrapper(1)
    assert len(monitor._recent_calls[sig]) == 2


def test_an_executing_set_holder_replaced_is_used_at_the_next_call(monitors):
    seen = []

    def peek(x):
        seen.append((rd._sig_key(peek) in monitor._executing(), monitor._tls.stack))
        return x

    monitor = running(monitors)
    wrapper = warmed_under(monitor, peek)
    monitor._tls = threading.local()
    seen.clear()
    wrapper(1)
    assert seen == [(True, monitor._tls.stack)] and not monitor._tls.stack


def test_a_call_whose_wrapper_changes_monitor_meanwhile_is_booked_to_its_first(monitors):
    """The call runs another call of the same wrapper through another
    monitor, which reads that monitor afresh; the first call's time still
    goes to the monitor it was dispatched by."""
    first, second = running(monitors), running(monitors)

    def swap(x):
        if x == "swap":
            wrapper._monitor = second
            wrapper(0)
        return x

    wrapper = warmed_under(first, swap)
    sig = rd._sig_key(swap)
    first._observed_seconds.clear()
    assert wrapper("swap") == "swap"
    assert sig in first._observed_seconds and sig in second._observed_seconds


class Naming:
    """A policy that compares equal to the name it stands for, and to
    nothing else, with code of its own."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return other == self.name

    __hash__ = None


@pytest.mark.parametrize("policy", [Naming("always"), type("Policy", (str,), {})("always")])
def test_a_policy_that_is_no_plain_string_is_compared_as_python_compares(admitted, policy):
    monitor, wrapper, sig = admitted
    monitor.policy = policy
    wrapper(1)
    assert len(monitor._recent_calls[sig]) == 1  # admitted as "always", refused at the guard

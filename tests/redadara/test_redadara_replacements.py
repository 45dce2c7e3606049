"""The per-call path runs its own steps directly only while nothing was
replaced: a module global, a monitor method on the instance, on the class
or through a subclass, replaced after calls have gone the direct way, is
obeyed at the next call, and with the objects a Python dispatcher passes."""

import enum
import time

import pytest

import ostrel.redadara as rd
from redadara_support import Clock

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

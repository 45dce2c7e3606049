import enum
import inspect
import logging
import pickle
import sys
import types

import pytest

import ostrel.redadara as redadara
from ostrel.redadara import Action, Decision, Reason
from redadara_support import run_python

REASONS = [
    "POLICY_OFF", "NOT_HEAVY", "DEMOTED", "NOT_OVERLOADED", "LOOP_HOT", "COOLDOWN",
    "UNPICKLABLE", "TOO_LARGE", "LOCAL_IO", "SIDE_EFFECT", "GENERATOR", "LIVE_CUDA",
    "UNSYNCABLE_MUTATION", "INCOMPATIBLE", "UNPROVEN", "SELF_MUTATION", "OFFLOAD_OK",
]


def test_enums_are_plain_enums_of_this_module():
    assert [(m.name, m.value) for m in Action] == [("OFFLOAD", "offload"), ("LOCAL", "local")]
    assert [(m.name, m.value) for m in Reason] == [(n, n.lower()) for n in REASONS]
    for cls in (Action, Reason):
        assert cls.__bases__ == (enum.Enum,)
        assert (cls.__module__, cls.__qualname__) == ("ostrel.redadara", cls.__name__)
    assert Reason("too_large") is Reason.TOO_LARGE
    assert Action.LOCAL != "local" and Action.LOCAL.value == "local"
    assert repr(Action.LOCAL) == "<Action.LOCAL: 'local'>"
    for member in (Action.OFFLOAD, Reason.UNPROVEN):
        assert pickle.loads(pickle.dumps(member)) is member


def test_decision_is_a_slotted_record_with_identity_equality():
    assert Decision.__bases__ == (object,)
    assert Decision.__slots__ == ("action", "reason")
    assert (Decision.__module__, Decision.__qualname__) == ("ostrel.redadara", "Decision")
    assert list(inspect.signature(Decision).parameters) == ["action", "reason"]

    d = Decision(reason="anything", action=42)  # stored as given, unchecked
    assert (d.action, d.reason) == (42, "anything")
    with pytest.raises(AttributeError):
        d.note = "x"
    assert not hasattr(d, "__dict__")
    twin = Decision(42, "anything")
    assert d != twin and d == d and hash(d) == object.__hash__(d)
    assert repr(d).startswith("<ostrel.redadara.Decision object at ")
    d.reason = Reason.NOT_HEAVY  # the fields stay assignable
    assert d.reason is Reason.NOT_HEAVY


def test_local_makes_a_new_decision_each_call():
    a, b = redadara._local(Reason.NOT_HEAVY), redadara._local(reason=Reason.NOT_HEAVY)
    assert type(a) is Decision and a is not b and a != b
    assert (a.action, a.reason) == (Action.LOCAL, Reason.NOT_HEAVY)
    assert b.action is Action.LOCAL and b.reason is Reason.NOT_HEAVY


def test_local_builds_through_the_module_globals(monkeypatch):
    made = []

    class Recording:
        def __init__(self, action, reason):
            made.append((action, reason))

    monkeypatch.setattr(redadara, "Decision", Recording)
    assert isinstance(redadara._local(Reason.COOLDOWN), Recording)
    assert made == [(Action.LOCAL, Reason.COOLDOWN)]


def test_offload_decision_is_one_shared_object():
    offload = redadara._OFFLOAD
    assert type(offload) is Decision and offload == offload
    assert (offload.action, offload.reason) == (Action.OFFLOAD, Reason.OFFLOAD_OK)
    assert offload != Decision(Action.OFFLOAD, Reason.OFFLOAD_OK)


@pytest.mark.parametrize("name", ["_StateSyncError", "_SubmitError"])
def test_exceptions(name):
    exc = getattr(redadara, name)
    assert exc.__bases__ == (Exception,)
    assert (exc.__module__, exc.__qualname__, exc.__doc__) == ("ostrel.redadara", name, None)
    assert not set(vars(exc)) - {"__module__", "__doc__", "__dict__", "__weakref__"}
    with pytest.raises(exc):
        raise exc("detail")


def test_unset_and_logger():
    assert type(redadara._UNSET) is object and redadara._UNSET is not None
    assert redadara.logger is logging.getLogger("ostrel.redadara")
    assert redadara.logger.handlers == [] and redadara.logger.level == logging.NOTSET


def test_probes_read_sys_modules_at_each_call(monkeypatch):
    fake = types.ModuleType("torch")
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    assert redadara._torch() is None
    monkeypatch.setitem(sys.modules, "torch", fake)
    assert redadara._torch() is fake
    monkeypatch.setitem(sys.modules, "numpy", None)
    assert redadara._numpy() is None


def test_probes_never_import():
    # numpy is installed but unloaded; torch is a fake put in place by the program.
    got = run_python("""
        import json, sys, types
        import ostrel.redadara as r
        before = [r._torch(), r._numpy(), "numpy" in sys.modules]
        fake = types.ModuleType("torch")
        sys.modules["torch"] = fake
        import numpy
        print(json.dumps(before + [r._torch() is fake, r._numpy() is numpy]))
    """)
    assert got == [None, None, False, True, True]


def test_import_has_no_effect():
    # Everything the module itself imports is loaded first; then every way of
    # making a lock, thread, exit handler or trace function is counted.
    got = run_python("""
        import ast, atexit, enum, inspect, logging, os, sys, textwrap, threading, time, types
        import typing, warnings, json

        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)

        made = []
        def counting(name, make):
            def wrapper(*a, **k):
                made.append(name)
                return make(*a, **k)
            return wrapper
        for name in ("Lock", "RLock", "Condition", "Event", "Semaphore", "local", "Thread",
                     "Timer", "settrace"):
            setattr(threading, name, counting(name, getattr(threading, name)))
        sys.settrace = counting("sys.settrace", sys.settrace)
        atexit.register = counting("atexit.register", atexit.register)

        modules = set(sys.modules)
        threads = threading.active_count()
        callbacks = atexit._ncallbacks()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import ostrel.redadara as r
        print(json.dumps({
            "made": made, "records": records, "warnings": [str(w.message) for w in caught],
            "threads": threading.active_count() - threads,
            "exit_handlers": atexit._ncallbacks() - callbacks,
            "trace": sys.gettrace() is not None,
            "new_modules": sorted(set(sys.modules) - modules),
            "active_monitor": r._active_monitor,
        }))
    """, env={"OSTREL_REDADARA_MIN_SECONDS": "bad", "OSTREL_REDADARA_HEAVY_LIBS": " , "})
    assert got == {
        "made": [], "records": [], "warnings": [], "threads": 0, "exit_handlers": 0,
        "trace": False, "new_modules": ["ostrel", "ostrel.redadara"], "active_monitor": None,
    }

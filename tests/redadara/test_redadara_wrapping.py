"""Wrapping a namespace in place and putting everything back."""

import logging

import ostrel.redadara as rd

SOURCE = """
    import enum
    import numpy as np

    def heavy(a):
        return np.dot(a, a)

    alias = heavy

    def _private_heavy(a):
        return np.dot(a, a)

    def light(a):
        return a + 1

    class Model:
        def fit(self, x):
            return x

        def predict(self, x):
            return x

        def _helper(self):
            return 0

        @staticmethod
        def static():
            return 1

        @property
        def prop(self):
            return 2

    class Sub(Model):
        pass

    class Failure(Exception):
        def describe(self):
            return "failure"

    class Colour(enum.Enum):
        RED = 1

        def shade(self):
            return "dark"

    builtin = len
"""


def wrapped_names(namespace):
    return sorted(n for n, v in namespace.items() if getattr(v, "_redadara_wrapped", False))


def test_scan_wraps_heavy_user_functions_and_methods(monitors, fixture_module):
    mod = fixture_module(SOURCE)
    monitor = monitors()
    monitor._wrap_scope(vars(mod))
    # The first name a scan meets gets the wrapper; the alias stays plain.
    assert wrapped_names(vars(mod)) == ["heavy"]
    assert mod.alias is mod.__dict__["alias"] and not hasattr(mod.alias, "_redadara_wrapped")
    assert wrapped_names(vars(mod.Model)) == ["fit", "predict"]
    assert wrapped_names(vars(mod.Sub)) == []
    assert wrapped_names(vars(mod.Failure)) == [] and wrapped_names(vars(mod.Colour)) == []
    assert [name for name, _ in monitor._wrapped_classes[id(mod.Model)][1]] == ["fit", "predict"]
    assert id(mod.Sub) not in monitor._wrapped_classes

    # A second scan changes nothing.
    before = dict(vars(mod))
    monitor._wrap_scope(vars(mod))
    assert vars(mod) == before


def test_unwrap_restores_and_respects_rebinding(monitors, fixture_module):
    mod = fixture_module(SOURCE)
    original_fit = mod.Model.__dict__["fit"]
    original_heavy = mod.heavy
    monitor = monitors()
    monitor._wrap_scope(vars(mod))
    monitor._unwrap_all()
    assert mod.heavy is original_heavy and mod.Model.__dict__["fit"] is original_fit
    assert (monitor._wrapped, monitor._wrapped_classes, monitor._wrapped_modules) == ({}, {}, set())

    monitor._wrap_scope(vars(mod))
    mod.heavy = "rebound"
    monitor._unwrap_all()
    assert mod.heavy == "rebound"

    monitor._wrap_scope(vars(mod))
    del mod.heavy
    monitor._unwrap_all()
    assert not hasattr(mod, "heavy")


def test_method_wrapping_can_be_switched_off(monitors, fixture_module, monkeypatch):
    monkeypatch.setenv("OSTREL_REDADARA_WRAP_METHODS", "")
    mod = fixture_module(SOURCE)
    monitor = monitors()
    monitor._wrap_scope(vars(mod))
    assert wrapped_names(vars(mod.Model)) == [] and wrapped_names(vars(mod)) == ["heavy"]


def test_user_modules_are_scanned_once(monitors, fixture_module):
    inner = fixture_module("""
        import numpy as np
        def compute(a):
            return np.dot(a, a)
    """)
    outer = fixture_module("")
    outer.inner = inner
    inner.outer = outer  # mutual reference
    monitor = monitors()
    scans = []
    original = monitor._wrap_scope
    monitor._wrap_scope = lambda ns: scans.append(ns) or original(ns)
    monitor._wrap_scope({"outer": outer})
    assert wrapped_names(vars(inner)) == ["compute"]
    assert scans[1:] == [vars(outer), vars(inner)]
    assert monitor._wrapped_modules == {id(inner), id(outer)}


def test_library_code_and_non_functions_stay(monitors):
    import json

    namespace = {"dumps": json.dumps, "json": json, "number": 3, "builtin": len}
    monitor = monitors()
    monitor._wrap_scope(namespace)
    assert wrapped_names(namespace) == [] and monitor._wrapped_modules == set()


def test_bound_method_of_a_user_object_is_wrapped(monitors, fixture_module):
    mod = fixture_module(SOURCE)
    namespace = {"bound_fit": mod.Model().fit, "heavy_fn": mod.heavy}
    monitor = monitors()
    monitor._predict_heavy = lambda f: True
    monitor._wrap_scope(namespace)
    assert wrapped_names(namespace) == ["bound_fit", "heavy_fn"]


def test_a_failing_binding_does_not_stop_the_scan(monitors, fixture_module):
    mod = fixture_module(SOURCE)

    class Exploding:
        def __getattr__(self, attr):
            raise RuntimeError("boom")

    namespace = {"bad": Exploding(), "heavy": mod.heavy}
    monitor = monitors()
    monitor._wrap_scope(namespace)
    assert type(namespace["heavy"]) is rd._RedadaraCallable


def test_failed_unwrap_is_logged_and_the_rest_restored(monitors, fixture_module, caplog):
    mod = fixture_module(SOURCE)
    monitor = monitors()
    monitor._wrap_scope(vars(mod))

    class Refusing(dict):
        def get(self, key, default=None):
            raise RuntimeError("locked")

    monitor._wrapped[0] = (mod.light, "light", Refusing())
    monitor._unwrap_all()
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [(r.msg, r.args[0], str(r.args[1])) for r in errors] == [
        ("Failed to unwrap %s: %s", "light", "locked")]
    assert wrapped_names(vars(mod)) == [] and wrapped_names(vars(mod.Model)) == []


class Refusal(type):
    """A metaclass that refuses to set one attribute, after others were set."""

    def __setattr__(cls, attr, value):
        if attr == "second":
            raise LookupError("refused")
        super().__setattr__(attr, value)


def test_partly_wrapped_class_is_restored(monitors, fixture_module):
    mod = fixture_module("""
        def first(self):
            return 1
        def second(self):
            return 2
    """)
    cls = Refusal("Partial", (), {"first": mod.first, "second": mod.second, "__module__": mod.__name__})
    cls_first = cls.__dict__["first"]
    monitor = monitors()
    monitor._is_user_code = lambda filename: True
    monitor._wrap_scope({"Partial": cls})
    assert wrapped_names(vars(cls)) == ["first"]
    assert monitor._wrapped_classes[id(cls)] == (cls, [("first", cls_first)])
    monitor._unwrap_all()
    assert cls.__dict__["first"] is cls_first

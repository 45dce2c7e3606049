import functools
import types

import pytest

from ostrel.redadara import _sig_key


def make_closure(n):
    def inner():
        return n
    return inner


class Holder:
    def method(self):
        return self


def code_key(func):
    code = func.__code__
    return (code.co_filename, code.co_qualname, code.co_firstlineno)


@pytest.mark.parametrize("func", [make_closure, make_closure(1), Holder.method, lambda: 0])
def test_key_of_code_location(func):
    assert _sig_key(func) == code_key(func)


def test_shared_keys():
    assert _sig_key(make_closure(1)) == _sig_key(make_closure(2))
    assert _sig_key(Holder().method) == _sig_key(Holder.method)
    assert _sig_key(make_closure(1))[1] == "make_closure.<locals>.inner"


@pytest.mark.parametrize("obj", [len, functools.partial(len), object(), 42])
def test_key_without_code(obj):
    assert _sig_key(obj) == (repr(obj), getattr(obj, "__name__", "?"), 0)


def test_code_attribute_of_any_object():
    bare = types.SimpleNamespace(co_name="plain", co_filename="f.py", co_firstlineno=7)
    assert _sig_key(types.SimpleNamespace(__code__=bare)) == ("f.py", "plain", 7)
    bare.co_qualname = "Outer.plain"
    assert _sig_key(types.SimpleNamespace(__code__=bare)) == ("f.py", "Outer.plain", 7)
    assert _sig_key(types.SimpleNamespace(__code__=None, __name__="n"))[1:] == ("n", 0)
    with pytest.raises(AttributeError):  # a code object must have co_name
        _sig_key(types.SimpleNamespace(__code__=types.SimpleNamespace(co_qualname="q")))


class Failing:
    def __repr__(self):
        raise ValueError("repr")

    @property
    def __name__(self):
        raise KeyError("name")


class BrokenCode:
    @property
    def __code__(self):
        raise RuntimeError("code")


def test_errors_pass_through_in_evaluation_order():
    with pytest.raises(ValueError):  # repr comes before the name
        _sig_key(Failing())
    with pytest.raises(RuntimeError):
        _sig_key(BrokenCode())

"""A function wrapper is a function in every protocol a function takes part
in: each row builds one construct around a plain function and the same
construct around a wrapper of an equal function, with a monitor running,
and both must give the same."""

import abc
import functools
import inspect
import types

import pytest

import ostrel.redadara as rd


def fresh():
    """A new `capture` and `on_int` for each side, so that what one side sets
    on its functions never shows on the other's."""

    def capture(*args, scale=1, **kwargs):
        """Captures."""
        shown = tuple(a if isinstance(a, (int, str)) else type(a).__name__ for a in args)
        return shown, scale, kwargs

    def on_int(self, x: int) -> str:
        return f"int {x}"

    return capture, on_int


def holder(**attributes):
    """A new class `A` whose body holds `attributes`."""
    return type("A", (), attributes)


def raised(act):
    """What `act()` gives, or the class and text of what it raises."""
    try:
        return act()
    except Exception as exc:
        return type(exc).__name__, str(exc)


def partialmethod_class(f, g):
    A = holder(both=functools.partialmethod(f, 3, b=4))
    return A.both(A(), 5, c=6), str(inspect.signature(A.both))


def partialmethod_instance(f, g):
    a = holder(both=functools.partialmethod(f, 3, b=4))()
    return a.both(5, c=6), str(inspect.signature(a.both)), a.both.func.__self__ is a


def dispatching(f, g):
    pick = functools.singledispatchmethod(lambda self, x: ("other", x))
    pick.register(g)  # by the annotation of its `x`
    pick.register(str, f)
    a = holder(pick=pick)()
    return a.pick(1), a.pick("s"), a.pick(2.5)


def bound_by_classmethod(f, g):
    A = holder(make=classmethod(f))
    return A.make(1), A().make(2), A.make.__func__ is f, str(inspect.signature(A.make))


def held_by_staticmethod(f, g):
    A = holder(measure=staticmethod(f))
    return A.measure(1), A().measure(2), A.measure is f, A().measure is f


def through_the_class(f, g):
    A = holder(method=f)
    return A.method is f, A.method(A(), 1), str(inspect.signature(A.method))


def through_an_instance(f, g):
    a = holder(method=f)()
    bound = a.method
    return (bound(1), bound.__func__ is f, bound.__self__ is a, bound == a.method,
            str(inspect.signature(bound)))


def bound_by_hand(f, g):
    a = holder()()
    bound = types.MethodType(f, a)
    return bound(1), bound.__func__ is f, str(inspect.signature(bound))


def abstract_marker(f, g):
    Base = abc.ABCMeta("Base", (), {"run": abc.abstractmethod(f)})
    return sorted(Base.__abstractmethods__), raised(Base)


def function_attributes(f, g):
    f.calls = 0
    f.calls += 1
    f.__kwdefaults__ = {"scale": 7}
    del f.calls
    f.cache = {}
    return (f(1), vars(f), raised(lambda: f.missing), f.__defaults__, g.__annotations__,
            g.__type_params__)


def copied_by_wraps(f, g):
    f.tag = "kept"

    @functools.wraps(f)
    def inner(*args, **kwargs):
        return f(*args, **kwargs)

    return (inner(1), inner.__name__, inner.__doc__, inner.__wrapped__ is f,
            sorted(vars(inner)), getattr(inner, "_redadara_wrapped", False),
            str(inspect.signature(inner)))


# label -> builds the construct around `f` (standing for `capture`) and `g`
# (standing for `on_int`) and gives what the program would see.
PROTOCOLS = {
    # functools.partialmethod binds `f` itself when the class lookup gives
    # back what it holds, and the bound form through an instance.
    "partialmethod through the class": partialmethod_class,
    "partialmethod through an instance": partialmethod_instance,
    # register() reads the annotations; dispatch binds what it found.
    "singledispatchmethod registering by annotation and by type": dispatching,
    "classmethod around the function": bound_by_classmethod,
    "staticmethod around the function": held_by_staticmethod,
    # A class attribute: the function itself through the class, bound
    # through an instance.
    "class attribute through the class": through_the_class,
    "class attribute through an instance": through_an_instance,
    "types.MethodType": bound_by_hand,
    "__get__(None, cls)": lambda f, g: f.__get__(None, holder()) is f,
    "__get__(obj, None)": lambda f, g: (lambda a: (f.__get__(a)(1), f.__get__(a).__self__ is a))(
        holder()()),
    "__get__(None, None) fails": lambda f, g: raised(lambda: f.__get__(None, None)),
    "inspect.signature": lambda f, g: (str(inspect.signature(f)), str(inspect.signature(g))),
    # abc reads and abstractmethod writes `__isabstractmethod__` on `f`.
    "abstractmethod in an ABC": abstract_marker,
    # The program's attributes of its function, its defaults and
    # annotations, and the error for one it lacks.
    "function attributes": function_attributes,
    # wraps() copies the function's identity and `__dict__`, and no marker.
    "functools.wraps over the function": copied_by_wraps,
    "property getter": lambda f, g: holder(p=property(f))().p,
    "callable": lambda f, g: (callable(f), callable(g)),
}


@pytest.mark.parametrize("label", PROTOCOLS)
def test_wrapper_takes_part_as_its_function(monitor, label):
    build = PROTOCOLS[label]
    monitor._running = True
    plain = build(*fresh())
    wrapped = build(*(rd._RedadaraCallable(func, monitor) for func in fresh()))
    assert wrapped == plain


def test_calls_through_the_protocols_reach_the_dispatcher(monitor):
    """The wrapper is what the constructs call, so their calls are monitored
    as a direct call is."""
    calls = []
    monitor._running = True
    monitor._dispatch = lambda func, args, kwargs, *rest, **kw: calls.append(len(args)) or func(
        *args, **kwargs)
    f = rd._RedadaraCallable(fresh()[0], monitor)
    A = holder(both=functools.partialmethod(f, 3), method=f, make=classmethod(f))
    a = A()
    A.both(a, 5), a.both(5), A.method(a), a.method(), A.make(), types.MethodType(f, a)()
    assert calls == [3, 3, 1, 1, 1, 1]

"""The wrapper objects: what they copy, when they dispatch, how methods
bind, how they pickle and compare."""

import functools
import pkgutil
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

import ostrel.redadara as rd


class FakeMonitor:
    """Records dispatched calls and runs them locally."""

    def __init__(self, running=True, heavy=True):
        self._running = running
        self._demoted = set()
        self._offload_incompatible = set()
        self.heavy = heavy
        self.calls = []

    def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
        self.calls.append((func, args, kwargs, sig, name, is_method))
        return thunk()

    def _predict_heavy(self, func):
        return self.heavy

    def _relaxed_heavy(self, func):
        return False


def add(a, b=1):
    """Adds."""
    return a + b


class Point:
    def __init__(self, x):
        self.x = x

    def scale(self, k):
        return self.x * k


@pytest.fixture
def point_class():
    """A fresh class with its `scale` method wrapped by a fake monitor."""
    cls = type("P", (Point,), {"scale": Point.__dict__["scale"]})
    monitor = FakeMonitor()
    cls.scale = rd._RedadaraMethod(Point.__dict__["scale"], monitor, "scale")
    return cls, monitor


def test_function_wrapper_copies_identity():
    wrapper = rd._RedadaraCallable(add, FakeMonitor())
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__) == ("add", "add", "Adds.")
    assert wrapper.__module__ == __name__ and wrapper.__wrapped__ is add
    assert wrapper._original is add and wrapper._sig == rd._sig_key(add)
    assert wrapper._redadara_wrapped is True
    assert rd._RedadaraCallable.__slots__ == ("_original", "_monitor", "_sig", "__dict__")

    bare = functools.partial(add, 1)
    wrapped = rd._RedadaraCallable(bare, FakeMonitor())
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__module__) == ("func", "func", "functools")
    assert wrapped._sig == (repr(bare), "?", 0)


@pytest.mark.parametrize("cls, use, slot", [
    (rd._RedadaraCallable, lambda w: w(1), "_monitor"),
    (rd._RedadaraCallable, lambda w: w.__reduce__(), "_original"),
    (rd._RedadaraMethod, lambda w: w.__get__(object(), object), "_func"),
    (rd._BoundRedadara, lambda w: w(1), "_func"),
    (rd._BoundRedadara, lambda w: w.__reduce__(), "_obj"),
    (rd._BoundRedadara, hash, "_func"),
])
def test_unset_slots_raise_as_slots_do(cls, use, slot):
    blank = cls.__new__(cls)
    with pytest.raises(AttributeError, match=f"object has no attribute '{slot}'"):
        getattr(blank, slot)
    with pytest.raises(AttributeError, match=f"object has no attribute '{slot}'"):
        use(blank)


def test_function_wrapper_dispatches_only_while_running():
    monitor = FakeMonitor()
    wrapper = rd._RedadaraCallable(add, monitor)
    assert wrapper(2, b=5) == 7
    assert monitor.calls == [(add, (2,), {"b": 5}, rd._sig_key(add), "add", False)]
    wrapper.__name__ = "renamed"
    wrapper(1)
    assert monitor.calls[-1][4] == "renamed"  # the name is read at each call

    monitor._running = False
    assert wrapper(3) == 4 and len(monitor.calls) == 2
    assert rd._RedadaraCallable(add, None)(1, 1) == 2


def test_thunk_runs_again_with_fresh_keywords():
    seen = []

    def record(**kw):
        seen.append(kw)
        kw["mutated"] = True
        return len(seen)

    class Twice(FakeMonitor):
        def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
            return thunk() + thunk()

    assert rd._RedadaraCallable(record, Twice())(k=1) == 3
    assert seen == [{"k": 1, "mutated": True}] * 2


def test_function_wrapper_in_a_class_binds_like_its_function():
    """Through the class the wrapper itself, through an instance the wrapper
    bound, whose call is the wrapper's call with the instance first."""
    monitor = FakeMonitor()
    wrapper = rd._RedadaraCallable(Point.__dict__["scale"], monitor)
    holder = type("Holder", (), {"method": wrapper})
    obj = holder()
    obj.x = 3
    assert holder.method is wrapper and obj.method.__func__ is wrapper
    assert obj.method(2) == 6
    assert [(args, name, is_method) for _, args, _, _, name, is_method in monitor.calls] == [
        ((obj, 2), "scale", False)]


def test_method_descriptor_decides_per_lookup(point_class):
    cls, monitor = point_class
    descriptor = cls.__dict__["scale"]
    assert (descriptor.__name__, descriptor.__qualname__) == ("scale", "Point.scale")
    assert not hasattr(descriptor, "__wrapped__") and descriptor._redadara_wrapped is True
    assert cls.scale is Point.__dict__["scale"]

    p = cls(5)
    bound = p.scale
    assert type(bound) is rd._BoundRedadara
    assert (bound.__func__, bound.__self__, bound.__name__) == (Point.__dict__["scale"], p, "scale")
    assert bound(3) == 15
    func, args, kwargs, sig, name, is_method = monitor.calls[-1]
    assert (args, kwargs, name, is_method) == ((p, 3), {}, "scale", True)

    for plain_when in ("demoted", "incompatible", "light", "stopped"):
        cls2, monitor2 = type("Q", (Point,), {})(1), FakeMonitor()
        monitor2.heavy = plain_when != "light"
        monitor2._running = plain_when != "stopped"
        sig = rd._sig_key(Point.scale)
        if plain_when == "demoted":
            monitor2._demoted.add(sig)
        if plain_when == "incompatible":
            monitor2._offload_incompatible.add(sig)
        descriptor = rd._RedadaraMethod(Point.__dict__["scale"], monitor2, "scale")
        result = descriptor.__get__(cls2, type(cls2))
        assert type(result).__name__ == "method", plain_when


def test_failing_heaviness_verdict_gives_a_plain_bound_method(point_class):
    cls, monitor = point_class

    def broken(func):
        raise RuntimeError("verdict failed")

    monitor._predict_heavy = broken
    assert type(cls(2).scale).__name__ == "method"


def test_bound_method_equality_and_hash(point_class):
    cls, _ = point_class
    p, q = cls(1), cls(1)
    assert p.scale == p.scale and hash(p.scale) == hash(p.scale)
    assert p.scale != q.scale
    assert p.scale != Point.scale.__get__(p)
    assert hash(p.scale) == hash((Point.__dict__["scale"], id(p)))
    assert {p.scale: 1}[p.scale] == 1


def test_bound_method_calls_through_when_stopped(point_class):
    cls, monitor = point_class
    bound = cls(4).scale
    monitor._running = False
    assert bound(k=2) == 8 and monitor.calls == []


def test_reduce_targets(point_class):
    """The standard pickler gets a reference to the binding, cloudpickle the
    plain function through `_identity`; a bound wrapper is looked up again."""
    cls, _ = point_class
    wrapper = rd._RedadaraCallable(add, FakeMonitor())
    method = cls.__dict__["scale"]
    assert wrapper.__reduce__() == (pkgutil.resolve_name, (f"{__name__}:add",))
    assert method.__reduce__() == (pkgutil.resolve_name, (f"{__name__}:Point.scale",))
    reducers = cloudpickle.Pickler.dispatch_table
    assert reducers[type(wrapper)](wrapper) == (rd._identity, (add,))
    assert reducers[type(method)](method) == (rd._identity, (Point.__dict__["scale"],))
    p = cls(2)
    assert p.scale.__reduce__() == (getattr, (p, "scale"))
    assert cloudpickle.loads(cloudpickle.dumps(wrapper)) is add


def test_pickled_wrapper_is_the_plain_function_without_ostrel(tmp_path):
    """A worker without ostrel unpickles a wrapper as the plain function, also
    where the script binds the wrapper and in a class pickled by value."""
    script = tmp_path / "make.py"
    script.write_text(textwrap.dedent("""
        import sys, cloudpickle
        import ostrel.redadara as rd
        def triple(x):
            return 3 * x
        class Scaler:
            def scale(self, x):
                return 2 * x
        class Fake:
            _running = True
        triple = rd._RedadaraCallable(triple, Fake())
        Scaler.scale = rd._RedadaraMethod(Scaler.__dict__["scale"], Fake(), "scale")
        sys.stdout.buffer.write(cloudpickle.dumps((triple, Scaler)))
    """))
    payload = subprocess.run([sys.executable, str(script)], capture_output=True, check=True).stdout
    loader = (
        "import sys; sys.modules['ostrel'] = None; import cloudpickle; "
        "f, cls = cloudpickle.loads(sys.stdin.buffer.read()); "
        "print(type(f).__name__, f(5), type(cls.__dict__['scale']).__name__, cls().scale(4))"
    )
    out = subprocess.run([sys.executable, "-c", loader], input=payload, capture_output=True,
                         cwd=tmp_path, check=True)
    assert out.stdout.decode().split() == ["function", "15", "function", "8"]


def test_deep_recursion_raises_recursion_error():
    monitor = FakeMonitor()

    def down(n):
        return 0 if n == 0 else wrapped(n - 1)

    wrapped = rd._RedadaraCallable(down, monitor)
    with pytest.raises(RecursionError):
        wrapped(10**6)


def test_wrappers_support_weak_references():
    import weakref

    wrapper = rd._RedadaraCallable(add, FakeMonitor())
    assert weakref.ref(wrapper)() is wrapper

import builtins
import collections
import inspect
import sys
import types
import typing

import cloudpickle
import numpy as np
import pytest

import ostrel.redadara as redadara
from redadara_support import run_python

FACTORIES = {
    "_identity_factory": ("identity", ["func"]),
    "_capture_shim": ("capture", ["_f", "_a", "_k"]),
    "_call_shim": ("call", ["_f", "_a", "_k"]),
    "_sanitize_capture_shim": ("capture", ["_f", "_a", "_k"]),
    "_sanitize_call_shim": ("call", ["_f", "_a", "_k"]),
}
SHIMS = [name for name in FACTORIES if name != "_identity_factory"]


@pytest.mark.parametrize("factory_name", FACTORIES)
def test_factories_make_new_self_contained_functions(factory_name):
    factory = getattr(redadara, factory_name)
    name, params = FACTORIES[factory_name]
    first, second = factory(), factory()
    assert type(first) is types.FunctionType and first is not second
    assert first.__qualname__ == f"{factory_name}.<locals>.{name}"
    assert first.__module__ == "ostrel.redadara"
    assert first.__closure__ is None
    signature = inspect.signature(first)
    assert list(signature.parameters) == params
    assert {p.kind for p in signature.parameters.values()} == {
        inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert inspect.signature(factory).return_annotation == typing.Callable[..., typing.Any]
    # It runs with none of the module's globals at hand.
    orphan = types.FunctionType(first.__code__, {"__builtins__": builtins})
    if name == "identity":
        assert orphan(len) is len
    else:
        expected = {"capture": (2, ("ab",), {}), "call": 2}[name]
        assert orphan(len, ("ab",), {}) == expected


def test_module_attributes():
    assert redadara._identity.__qualname__ == "_identity_factory.<locals>.identity"
    assert redadara._capture.__qualname__ == "_capture_shim.<locals>.capture"
    assert redadara._call.__qualname__ == "_call_shim.<locals>.call"
    marker = object()
    assert redadara._identity(marker) is marker
    assert redadara._identity(func=marker) is marker


def plain(items, extra=None):
    items.append(extra)
    return len(items)


@pytest.mark.parametrize("factory_name", ["_capture_shim", "_sanitize_capture_shim"])
def test_capture_returns_the_arguments_after_the_call(factory_name):
    shim = getattr(redadara, factory_name)()
    items, kwargs = [1], {"extra": 2}
    result, post_args, post_kwargs = shim(plain, (items,), kwargs)
    assert result == 2 and post_args == ([1, 2],) and post_kwargs == {"extra": 2}
    if factory_name == "_capture_shim":
        assert post_args[0] is items and post_kwargs is kwargs
    # Keywords may carry the client's own option names.
    assert shim(_f=dict, _a=(), _k={"gpu": 1, "timeout": 2})[0] == {"gpu": 1, "timeout": 2}


@pytest.mark.parametrize("factory_name", SHIMS)
def test_shims_pass_errors_through(factory_name):
    shim = getattr(redadara, factory_name)()
    ran = []

    def boom():
        ran.append(True)
        raise LookupError("inside")

    with pytest.raises(LookupError, match="inside"):
        shim(boom, (), {})
    with pytest.raises(TypeError):
        shim(boom, (), None)  # unpacking fails before the function runs
    assert ran == [True]


# ---- arguments the call did not change stay out of the capture result ----

class Holder:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def reads(*args, **kwargs):
    return float(sum(np.sum(a) for a in args if isinstance(a, np.ndarray)))


def last_byte(a):
    a.view(np.uint8)[-1] ^= 1


def first_half(a):
    a[: len(a) // 2] = a[: len(a) // 2]  # rewritten with what it held
    a[0] += 1


WIDE = 17 << 20  # large enough to be hashed in slices


# (function, arguments, positions expected left out (None in the reply))
UNCHANGED = [
    (reads, lambda: (np.arange(10.0), np.ones((3, 4), order="F")), [0, 1]),
    (reads, lambda: (np.zeros(WIDE // 8), bytearray(b"xyz")), [0, 1]),
    (lambda a, b: reads(a), lambda: (np.arange(4.0), np.arange(8.0)[::2]), [0]),  # strided: sent
    (lambda a: None, lambda: (np.array([None, 1], dtype=object),), []),  # objects: sent
    (last_byte, lambda: (np.zeros(WIDE // 8),), []),
    (first_half, lambda: (np.arange(8.0),), []),
    (lambda a: a.resize(2, refcheck=False), lambda: (np.arange(4.0),), []),  # its shape changed
    (lambda b: b.append(1), lambda: (bytearray(b"ab"),), []),
    (lambda a: a, lambda: (np.arange(3.0),), []),  # the result is the argument
    (lambda a, items: items.append(a), lambda: (np.arange(3.0), []), []),  # held by another
    (lambda a, t: len(t), lambda: (np.arange(3.0), {"a": 1}), [0]),
]


@pytest.mark.parametrize("factory_name", ["_capture_shim", "_sanitize_capture_shim"])
@pytest.mark.parametrize("func, make, left_out", UNCHANGED)
def test_unchanged_arguments_stay_out(factory_name, func, make, left_out):
    args = make()
    result, post_args, post_kwargs = getattr(redadara, factory_name)()(func, args, {})
    assert [i for i, post in enumerate(post_args) if post is None] == left_out
    assert all(post is arg for i, (post, arg) in enumerate(zip(post_args, args))
               if i not in left_out and factory_name == "_capture_shim")


def test_unchanged_keywords_and_attributes_stay_out():
    shim = redadara._capture_shim()
    model = Holder(weights=np.ones(4), bias=np.zeros(1), history=[])

    def fit(self, data, *, scale):
        self.bias += 1
        self.history.append(float(np.sum(data)))

    _, (post_model, post_data), post_kwargs = shim(fit, (model, np.ones(3)), {"scale": np.ones(2)})
    assert post_data is None and post_kwargs == {"scale": None}
    assert post_model is model and model.weights is None and model.bias.tolist() == [1.0]


def test_attributes_come_back_when_the_result_may_hold_them():
    shim = redadara._capture_shim()
    model = Holder(weights=np.ones(4))
    result, (post_model,), _ = shim(lambda self: [self], (model,), {})
    assert post_model is model and model.weights is not None


# A small stand-in for torch: tensors that know their device, and modules.
class Tensor:
    def __init__(self, value, device="cuda", detached=False):
        self.value, self.device, self.detached = value, device, detached

    @property
    def is_cuda(self):
        return self.device == "cuda"

    def detach(self):
        return Tensor(self.value, self.device, detached=True)

    def cpu(self):
        return Tensor(self.value, "cpu", self.detached)


class Module:
    def __init__(self):
        self.device = "cuda"

    def cpu(self):
        self.device = "cpu"
        return self


class BrokenModule(Module):
    def cpu(self):
        raise RuntimeError("driver gone")


def fake_torch():
    torch = types.ModuleType("torch")
    torch.Tensor = Tensor
    torch.nn = types.SimpleNamespace(Module=Module)
    return torch


@pytest.fixture
def torch(monkeypatch):
    module = fake_torch()
    monkeypatch.setitem(sys.modules, "torch", module)
    return module


@pytest.fixture
def no_torch(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)


def on_cpu(t):
    return type(t) is Tensor and t.device == "cpu" and t.detached


def sanitized(result):
    return redadara._sanitize_call_shim()(lambda: result, (), {})


def test_cuda_results_come_back_on_the_cpu(torch):
    Pair = collections.namedtuple("Pair", "a b")
    back = sanitized(Pair(Tensor(1), Tensor(2)))
    assert type(back) is tuple and all(on_cpu(t) for t in back)

    back = sanitized(collections.OrderedDict(x=Tensor(1), y=[Tensor(2), (Tensor(3),)]))
    assert type(back) is dict and list(back) == ["x", "y"]
    assert on_cpu(back["x"]) and on_cpu(back["y"][0]) and on_cpu(back["y"][1][0])

    cpu = Tensor(1, "cpu")
    assert sanitized(cpu) is cpu
    inside_set = {Tensor(1)}
    assert sanitized(inside_set) is inside_set  # sets and frozensets are not opened
    holder = types.SimpleNamespace(t=Tensor(1))
    assert sanitized(holder) is holder and holder.t.is_cuda


def test_modules_move_in_place(torch):
    model, weights = Module(), Tensor(5)
    result, post_args, post_kwargs = redadara._sanitize_capture_shim()(
        lambda m, w: "done", (model,), {"w": weights})
    assert result == "done"
    assert post_args[0] is model and model.device == "cpu"
    assert on_cpu(post_kwargs["w"]) and weights.is_cuda  # a new tensor, the old one unchanged
    broken = BrokenModule()
    assert sanitized(broken) is broken and broken.device == "cuda"


def test_a_failing_device_test_returns_the_object_unopened(torch):
    class OddTensor(Tensor, list):
        @property
        def is_cuda(self):
            raise RuntimeError("no device")

    odd = OddTensor(0)
    assert sanitized(odd) is odd


def test_torch_imported_by_the_function_is_seen(no_torch):
    def loads_torch():
        sys.modules["torch"] = fake_torch()
        return [Tensor(1)]

    try:
        back = redadara._sanitize_call_shim()(loads_torch, (), {})
    finally:
        sys.modules.pop("torch", None)
    assert on_cpu(back[0])


def test_without_torch_only_containers_are_rebuilt(no_torch):
    class Items(list):
        pass

    cuda = Tensor(1)
    back = sanitized(Items([cuda, {"k": (cuda,)}]))
    assert type(back) is list and back[0] is cuda and back[1]["k"][0] is cuda


def test_sanitising_call_shim_sends_no_arguments_back(torch):
    arg = Tensor(1)
    assert redadara._sanitize_call_shim()(lambda t: t.value, (arg,), {}) == 1
    assert arg.is_cuda and not arg.detached


def test_shims_travel_by_value_to_a_worker_without_ostrel(tmp_path, monitor):
    def grow(items, extra=None):
        items.append(extra)
        return len(items)

    payload = tmp_path / "shims.pickle"
    payload.write_bytes(cloudpickle.dumps({
        "identity": redadara._identity,
        **{name: getattr(redadara, name)() for name in SHIMS},
        "wrapped": redadara._RedadaraCallable(grow, monitor),
        "method": redadara._RedadaraMethod(grow, monitor, "grow"),
    }))
    got = run_python(f"""
        import json, sys, types
        sys.modules["ostrel"] = None  # the worker has no ostrel
        try:
            import ostrel.redadara
            importable = True
        except ImportError:
            importable = False
        import cloudpickle
        with open({str(payload)!r}, "rb") as f:
            shims = cloudpickle.load(f)

        class Tensor:
            def __init__(self, device):
                self.device = device
            is_cuda = property(lambda self: self.device == "cuda")
            def detach(self):
                return self
            def cpu(self):
                return Tensor("cpu")
        torch = types.ModuleType("torch")
        torch.Tensor, torch.nn = Tensor, types.SimpleNamespace(Module=type("Module", (), {{}}))
        sys.modules["torch"] = torch

        marker = object()
        items = [1]
        result, post_args, post_kwargs = shims["_capture_shim"](shims["wrapped"], (items,), {{"extra": 2}})
        out = {{
            "importable": importable,
            "identity": shims["identity"](marker) is marker,
            "plain": type(shims["wrapped"]).__name__ + "/" + type(shims["method"]).__name__,
            "capture": [result, post_args[0] is items, post_args, post_kwargs],
            "call": shims["_call_shim"](shims["method"], ([],), {{}}),
            "sanitize_call": shims["_sanitize_call_shim"](lambda: [Tensor("cuda")], (), {{}})[0].device,
            "sanitize_capture": shims["_sanitize_capture_shim"](
                lambda t: t.device, (Tensor("cuda"),), {{}})[1][0].device,
            "loaded": sorted(m for m in sys.modules if m.startswith("ostrel") and sys.modules[m]),
        }}
        print(json.dumps(out))
    """, cwd=tmp_path, flags=("-I",))
    assert got == {
        "importable": False, "identity": True, "plain": "function/function",
        "capture": [2, True, [[1, 2]], {"extra": 2}], "call": 1,
        "sanitize_call": "cpu", "sanitize_capture": "cpu", "loaded": [],
    }

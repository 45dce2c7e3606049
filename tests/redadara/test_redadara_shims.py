import builtins
import collections
import inspect
import re
import sys
import types
import typing

import cloudpickle
import pytest

import ostrel.redadara as redadara
from redadara_support import captured, run_python

FACTORIES = {
    "_identity_factory": ("identity", ["func"]),
    "_capture_shim": ("capture", ["_f", "_a", "_k", "_c", "_x", "_o"]),
    "_call_shim": ("call", ["_f", "_a", "_k"]),
    "_sanitize_capture_shim": ("capture", ["_f", "_a", "_k", "_c", "_x", "_o"]),
    "_sanitize_call_shim": ("call", ["_f", "_a", "_k"]),
}
SHIMS = [name for name in FACTORIES if name != "_identity_factory"]
CAPTURES = ["_capture_shim", "_sanitize_capture_shim"]
RUN_MODULE = re.compile(r"_ostrel_remote_run_[0-9a-f]{16}")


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
    # Only the caller's settings, what pickling leaves behind of its arrays
    # and what the call shows of itself are optional.
    assert {p.name: p.default for p in signature.parameters.values()
            if p.default is not inspect.Parameter.empty} == (
        {"_c": None, "_x": None, "_o": None} if "_c" in params else {})
    # As text: the typing names it names are the module's, bound at first read.
    assert inspect.signature(factory).return_annotation == "Callable[..., Any]"
    assert redadara.Callable[..., redadara.Any] == typing.Callable[..., typing.Any]
    # It runs with none of the module's globals at hand.
    orphan = types.FunctionType(first.__code__, {"__builtins__": builtins}, None,
                                first.__defaults__)
    if name == "identity":
        assert orphan(len) is len
    elif name == "call":
        assert orphan(len, ("ab",), {}) == 2
    else:
        assert captured(orphan, len, ("ab",), {}) == ("ok", 2, [None], {}, [])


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


@pytest.mark.parametrize("factory_name", CAPTURES)
def test_capture_replies_with_the_entries_of_the_arguments(factory_name):
    shim = getattr(redadara, factory_name)()
    items, kwargs = [1], {"extra": 2}
    status, result, entries, keyword_entries, events = captured(shim, plain, (items,), kwargs)
    assert (status, result, keyword_entries, events) == ("ok", 2, {"extra": None}, [])
    [(kind, (value,), _, _)] = entries
    assert kind == "whole" and value == [1, 2] and value is not items
    # Keywords may carry the client's own option names.
    options = {"gpu": 1, "timeout": 2}
    assert captured(shim, dict, (), options)[1] == options


@pytest.mark.parametrize("factory_name", CAPTURES)
@pytest.mark.parametrize(
    "error, summary",
    [
        (LookupError("inside"), "LookupError: inside"),
        # A run that ends the program or is interrupted is a reply as well.
        (SystemExit(3), "SystemExit: 3"),
        (KeyboardInterrupt(), "KeyboardInterrupt"),
    ],
)
def test_what_the_function_raises_is_a_reply(factory_name, error, summary):
    def boom():
        raise error

    assert getattr(redadara, factory_name)()(boom, (), {}) == ("raised", summary)


@pytest.mark.parametrize("factory_name", ["_call_shim", "_sanitize_call_shim"])
def test_call_shims_pass_errors_through(factory_name):
    def boom():
        raise LookupError("inside")

    with pytest.raises(LookupError, match="inside"):
        getattr(redadara, factory_name)()(boom, (), {})


class FakeRun(types.ModuleType):
    """Stands in for the remote run's module: records what it is asked."""

    def capture(self, *args):
        self.asked = args
        return "reply"


@pytest.mark.parametrize("factory_name, sanitize", [("_capture_shim", False),
                                                    ("_sanitize_capture_shim", True)])
def test_captures_run_the_remote_run_kept_in_sys_modules(monkeypatch, factory_name, sanitize):
    shim = getattr(redadara, factory_name)()
    shim(len, ("ab",), {})  # loads the remote run if no shim has yet
    [name] = [name for name in sys.modules if RUN_MODULE.fullmatch(name)]
    fake = FakeRun(name)
    monkeypatch.setitem(sys.modules, name, fake)
    settings = {"environ": {}}
    assert shim(len, ("ab",), {"k": 1}, settings) == "reply"
    assert fake.asked == (len, ("ab",), {"k": 1}, settings, sanitize, None, None)
    assert shim(len, (), {}) == "reply" and fake.asked[3] is None
    arrays = {0: ({"unit": "km"}, False)}
    assert shim(len, ("ab",), {}, None, arrays) == "reply" and fake.asked[5] is arrays
    own = ("MainThread", ())
    assert shim(len, (), {}, None, None, own) == "reply" and fake.asked[6] is own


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
    torch.optim = types.SimpleNamespace(Optimizer=type("Optimizer", (), {}))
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
    status, result, [entry], keyword_entries, _ = captured(
        redadara._sanitize_capture_shim(), lambda m, w: "done", (model,), {"w": weights})
    assert (status, result) == ("ok", "done")
    # Both come back by value on the CPU; the tensor is a new one.
    assert entry[0] == "whole" and entry[1][0].device == "cpu"
    kind, (tensor,), _, _ = keyword_entries["w"]
    assert kind == "whole" and on_cpu(tensor) and weights.is_cuda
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
        import io, json, pickle, sys, types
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

        torch.optim = types.SimpleNamespace(Optimizer=type("Optimizer", (), {{}}))
        sys.modules["torch"] = torch

        shims["_capture_shim"](len, ("ab",), {{}})  # loads the remote run
        run = [m for name, m in sys.modules.items() if name.startswith("_ostrel_remote_run_")][0]

        def capture(shim, func, args, kwargs):
            objects = run.argument_refs(args, kwargs).objects

            class Loader(pickle.Unpickler):
                def persistent_load(self, ref):
                    return objects[ref]

            status, payload, buffers = shim(func, args, kwargs)
            return Loader(io.BytesIO(payload), buffers=buffers).load()

        marker = object()
        result, [(kind, (items,), _, _)], keywords, _ = capture(
            shims["_capture_shim"], shims["wrapped"], ([1],), {{"extra": "x"}})
        sanitized = capture(shims["_sanitize_capture_shim"], lambda t: t.device,
                            (Tensor("cuda"),), {{}})
        out = {{
            "importable": importable,
            "identity": shims["identity"](marker) is marker,
            "plain": type(shims["wrapped"]).__name__ + "/" + type(shims["method"]).__name__,
            "capture": [result, kind, items, keywords],
            "call": shims["_call_shim"](shims["method"], ([],), {{}}),
            "sanitize_call": shims["_sanitize_call_shim"](
                lambda: [Tensor("cuda")], (), {{}})[0].device,
            "sanitize_capture": [sanitized[0], sanitized[1][0][1][0].device],
            "run modules": sum(name.startswith("_ostrel_remote_run_") for name in sys.modules),
            "loaded": sorted(m for m in sys.modules if m.startswith("ostrel") and sys.modules[m]),
        }}
        print(json.dumps(out))
    """, cwd=tmp_path, flags=("-I",))
    assert got == {
        "importable": False, "identity": True, "plain": "function/function",
        "capture": [2, "whole", [1, "x"], {"extra": None}], "call": 1,
        "sanitize_call": "cpu", "sanitize_capture": ["cuda", "cpu"], "run modules": 1,
        "loaded": [],
    }

"""Live CUDA data detection in a call's arguments and in the values its
function refers to. torch is the stand-in of fake_torch, found only through
sys.modules."""

import collections

import pytest

import ostrel.redadara as rd
from fake_torch import Module, Tensor, cpu, cuda

Pair = collections.namedtuple("Pair", "a b")


class BrokenTensor(Tensor):
    @property
    def is_cuda(self):
        raise RuntimeError("no device")


class TensorModule(BrokenTensor, Module):
    """A tensor whose own test fails but which, as a module, is on a GPU."""

    def __init__(self, parameters):
        Module.__init__(self, parameters)


def args_have(*args, **kwargs):
    return rd._has_live_cuda_tensor(args, kwargs)


def test_nothing_is_cuda_without_torch(no_torch):
    def holds():
        return tensor
    tensor = cuda()
    assert args_have(cuda(), [cuda()], x=cuda()) is False
    assert rd._closure_has_live_cuda(holds) is False
    assert rd._obj_has_live_cuda(cuda()) is False


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((cpu(),), {}, False),
        ((cuda(),), {}, True),
        ((1,), {"t": cuda()}, True),
        ((Module(parameters=[cpu(), cuda()]),), {}, True),  # e.g. the instance of a method call
        ((Module(parameters=[cpu()], buffers=[cuda()]),), {}, True),
        ((Module(),), {}, False),
        (({cuda(): cpu()},), {}, False),  # keys are never looked at
        (({"w": cuda()},), {}, True),
        (([[cuda()]],), {}, False),  # one level only
        ((Pair(cpu(), cuda()),), {}, True),  # a tuple subclass
        (({cuda()},), {}, True),
        ((frozenset({cuda()}),), {}, False),
        ((BrokenTensor(), cuda()), {}, True),  # an error counts as not live; the scan goes on
        ((BrokenTensor(),), {}, False),
        ((TensorModule(parameters=[cuda()]),), {}, True),  # the module rule still decides
    ],
)
def test_argument_scan(torch, args, kwargs, expected):
    assert rd._has_live_cuda_tensor(args, kwargs) is expected


def test_object_test_shares_one_guard(torch):
    # An error in the tensor rule skips the module rule here.
    assert rd._obj_has_live_cuda(TensorModule(parameters=[cuda()])) is False
    assert rd._obj_has_live_cuda(Module(buffers=[cuda()])) is True
    assert rd._obj_has_live_cuda([cuda()]) is False  # the test of one object opens nothing


@pytest.mark.parametrize(
    "cap, index, expected",
    [
        (None, 4095, True),  # the default cap of 4096
        (None, 4096, False),
        (3, 2, True),
        (3, 3, False),
        (0, 0, False),
        (-1, 4, True),  # a negative cap leaves out items at the end
        (-1, 5, False),
        (10**30, 9999, True),
    ],
)
def test_container_cap(monkeypatch, torch, cap, index, expected):
    if cap is not None:
        monkeypatch.setattr(rd, "_CONTAINER_SCAN_CAP", cap)
    size = max(index + 1, 6)
    items = [cpu() for _ in range(size)]
    items[index] = cuda()
    assert args_have(items) is expected
    assert args_have({i: t for i, t in enumerate(items)}) is expected
    assert args_have(tuple(items)) is expected


def test_subclass_iteration_is_used(torch):
    class Reversed(list):
        def __iter__(self):
            return iter(list(list.__iter__(self))[::-1])
    items = Reversed([cpu()] * 4096 + [cuda()])
    assert args_have(items) is True  # its own iteration puts the tensor first


GLOBALS = '''
import torch

model = None
tables = {}

def uses_model(x):
    return model(x)

def uses_tables(x):
    return tables["w"] @ x

def uses_torch(x):
    return torch.zeros(x)

def make_empty_cell():
    def inner():
        return later + model
    return inner
    later = 1  # never runs: the cell stays empty

empty_cell = make_empty_cell()
'''


@pytest.fixture
def module_globals(torch, fixture_module):
    return fixture_module(GLOBALS)


def test_closure_scan(module_globals):
    m = module_globals
    assert rd._closure_has_live_cuda(m.uses_model) is False
    m.model = Module(parameters=[cuda()])
    assert rd._closure_has_live_cuda(m.uses_model) is True
    m.tables["w"] = cuda()
    assert rd._closure_has_live_cuda(m.uses_tables) is True
    assert rd._closure_has_live_cuda(m.uses_torch) is False  # a module object gives nothing
    # An empty closure cell ends the scan before the CUDA global is seen.
    assert rd._closure_has_live_cuda(m.empty_cell) is False


def test_closure_over_a_tensor(torch):
    def outer(value):
        return lambda: value
    assert rd._closure_has_live_cuda(outer(cuda())) is True
    assert rd._closure_has_live_cuda(outer(cpu())) is False
    assert rd._closure_has_live_cuda(outer([cpu(), cuda()])) is True


@pytest.mark.parametrize("func", [len, Module(), Tensor])
def test_closure_scan_refuses_what_is_not_a_function(torch, func):
    assert rd._closure_has_live_cuda(func) is False


def test_closure_scan_uses_the_object_test_global(monkeypatch, torch):
    seen = []
    monkeypatch.setattr(rd, "_obj_has_live_cuda", lambda o: seen.append(o) or False)

    def outer(value):
        return lambda: value
    tensor = cpu()
    assert rd._closure_has_live_cuda(outer([1, tensor])) is False
    assert seen[1:] == [1, tensor]


def test_a_failing_container_propagates(torch):
    class Broken(list):
        def __iter__(self):
            raise OSError("iteration")
    with pytest.raises(OSError):
        args_have(Broken([cuda()]))

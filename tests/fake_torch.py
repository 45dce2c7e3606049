"""A small stand-in for torch, found only through sys.modules as the
module finds the real one: tensors with a placement and a size, and modules
with parameters and buffers."""

import sys
import types

import pytest


class Tensor:
    def __init__(self, cuda=False, n=1, itemsize=4):
        self._cuda = cuda
        self.n = n
        self.itemsize = itemsize

    @property
    def is_cuda(self):
        return self._cuda

    def element_size(self):
        return self.itemsize

    def nelement(self):
        return self.n


class Module:
    def __init__(self, parameters=(), buffers=()):
        self._parameters = list(parameters)
        self._buffers = list(buffers)

    def parameters(self):
        yield from self._parameters

    def buffers(self):
        yield from self._buffers


def cuda(n=1):
    return Tensor(cuda=True, n=n)


def cpu(n=1):
    return Tensor(cuda=False, n=n)


@pytest.fixture
def torch(monkeypatch):
    """The fake torch module, loaded as the program would have loaded it."""
    module = types.ModuleType("torch")
    module.Tensor = Tensor
    module.nn = types.ModuleType("torch.nn")
    module.nn.Module = Module
    monkeypatch.setitem(sys.modules, "torch", module)
    return module


@pytest.fixture
def no_torch(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)

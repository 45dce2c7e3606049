"""A small stand-in for torch, found only through sys.modules as the
module finds the real one: tensors with a placement, size, shape, dtype and
storage that copy in place, views over one storage, modules with
parameters, buffers and a state dict, optimizers with a state dict, and
`no_grad`."""

import itertools
import sys
import types

# Storage addresses, far enough apart that no two fresh storages touch.
_ADDRESSES = itertools.count(1 << 20, 1 << 20)


class UntypedStorage:
    """Bytes on a device at an address; `Tensor.untyped_storage()` makes a
    new one over the same bytes at each call, as torch does."""

    def __init__(self, address, nbytes, device="cpu"):
        self.address, self.size, self.device = address, nbytes, device

    def data_ptr(self):
        return self.address

    def nbytes(self):
        return self.size


class Tensor:
    def __init__(self, values=(0,), device="cpu", dtype="float32", *, cuda=None, n=None,
                 itemsize=4, storage=None):
        if cuda is not None:
            device = "cuda" if cuda else "cpu"
        if n is not None:
            values = [0] * n
        self.values, self.device, self.dtype, self.itemsize = list(values), device, dtype, itemsize
        # (address, nbytes) of the storage: a fresh one unless given
        self.storage = storage or (next(_ADDRESSES), len(self.values) * itemsize)

    def untyped_storage(self):
        return UntypedStorage(*self.storage, device=self.device)

    def view(self):
        """Another tensor over this one's storage and values."""
        other = Tensor(device=self.device, dtype=self.dtype, itemsize=self.itemsize,
                       storage=self.storage)
        other.values = self.values
        return other

    @property
    def is_cuda(self):
        return self.device == "cuda"

    @property
    def shape(self):
        return [len(self.values)]  # a list, as torch.Size is no plain tuple

    def element_size(self):
        return self.itemsize

    def nelement(self):
        return len(self.values)

    def copy_(self, other):
        if not GRAD_OFF:
            raise RuntimeError("copy_ outside no_grad")
        self.values[:] = other.values
        return self


# One entry per `no_grad` block being run.
GRAD_OFF = []


class no_grad:
    def __enter__(self):
        GRAD_OFF.append(True)

    def __exit__(self, *exc):
        GRAD_OFF.pop()


class Module:
    def __init__(self, parameters=(), buffers=(), **state):
        self._parameters = list(parameters)
        self._buffers = list(buffers)
        self.state = dict(state)
        self.strict_seen = []

    def parameters(self):
        yield from self._parameters

    def buffers(self):
        yield from self._buffers

    def state_dict(self):
        return dict(self.state)

    def load_state_dict(self, state, strict=True):
        self.strict_seen.append(strict)
        if strict and set(state) != set(self.state):
            raise RuntimeError(f"keys differ: {sorted(set(state) ^ set(self.state))}")
        self.state.update(state)


class Optimizer:
    def __init__(self, **state):
        self.state = dict(state)
        self.calls = []

    def state_dict(self):
        return dict(self.state)

    def load_state_dict(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.state = dict(args[0])


def cuda(n=1):
    return Tensor(cuda=True, n=n)


def cpu(n=1):
    return Tensor(cuda=False, n=n)


def module():
    """A new fake torch module, with its global settings (threads, default
    dtype, grad mode, deterministic algorithms) of its own."""
    torch = types.ModuleType("torch")
    torch.Tensor, torch.no_grad = Tensor, no_grad
    torch.nn = types.ModuleType("torch.nn")
    torch.nn.Module = Module
    torch.optim = types.ModuleType("torch.optim")
    torch.optim.Optimizer = Optimizer
    settings = {"threads": 4, "dtype": "float32", "grad": True, "deterministic": False}
    for name, key in [("num_threads", "threads"), ("default_dtype", "dtype")]:
        setattr(torch, f"get_{name}", lambda key=key: settings[key])
        setattr(torch, f"set_{name}", lambda value, key=key: settings.__setitem__(key, value))
    torch.is_grad_enabled = lambda: settings["grad"]
    torch.set_grad_enabled = lambda mode: settings.__setitem__("grad", mode)
    torch.are_deterministic_algorithms_enabled = lambda: settings["deterministic"]
    torch.use_deterministic_algorithms = lambda mode: settings.__setitem__("deterministic", mode)
    return torch

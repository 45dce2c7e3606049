"""A small stand-in for torch, for the write-back tests: tensors with a
device, shape and dtype that copy in place, modules and optimizers with a
state dict, and `no_grad`. The tests put it into sys.modules themselves."""

import types


class Tensor:
    def __init__(self, values, device="cpu", dtype="float32"):
        self.values, self.device, self.dtype = list(values), device, dtype

    @property
    def is_cuda(self):
        return self.device == "cuda"

    @property
    def shape(self):
        return [len(self.values)]  # a list, as torch.Size is no plain tuple

    def copy_(self, other):
        if not GRAD_OFF:
            raise RuntimeError("copy_ outside no_grad")
        self.values[:] = other.values
        return self


GRAD_OFF = []


class no_grad:
    def __enter__(self):
        GRAD_OFF.append(True)

    def __exit__(self, *exc):
        GRAD_OFF.pop()


class Module:
    def __init__(self, **state):
        self.state = dict(state)
        self.strict_seen = []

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


def module():
    torch = types.ModuleType("torch")
    torch.Tensor, torch.no_grad = Tensor, no_grad
    torch.nn = types.SimpleNamespace(Module=Module)
    torch.optim = types.SimpleNamespace(Optimizer=Optimizer)
    return torch

"""The sync functions: in-place copies that keep the caller's objects, their
checks, messages and causes."""

import sys

import numpy as np
import pytest

import fake_torch
import ostrel.redadara as rd
from redadara_support import Key, keys


class Table(dict):
    pass


T = fake_torch


@pytest.mark.parametrize(
    "fn, local, remote, expected",
    [
        ("_sync_bytearray", bytearray(b"ab"), b"xyz", bytearray(b"xyz")),  # the length follows
        ("_sync_bytearray", bytearray(b"ab"), bytearray(b""), bytearray()),
        ("_sync_list", [1, 2], [3], [3]),
        ("_sync_dict", {"gone": 1, "b": 2}, Table(b=3, a=4), {"b": 3, "a": 4}),
        ("_sync_set", {1, 2}, frozenset({3}), {3}),
        ("_sync_set", {1}, {2, 3}, {2, 3}),
    ],
)
def test_containers_take_the_remote_state_in_place(fn, local, remote, expected):
    before = id(local)
    assert getattr(rd, fn)(local, remote) is None
    assert id(local) == before and local == expected
    if isinstance(local, dict):
        assert list(local) == list(expected)  # the order follows the remote


def test_arrays_are_copied_into_their_buffer():
    local = np.zeros(3)
    view = local[:]
    rd._sync_ndarray(local=local, remote=np.arange(3.0))
    assert view.tolist() == [0.0, 1.0, 2.0]


def test_a_set_changes_in_place_in_the_order_a_local_run_leaves():
    ran_here, local = keys("a", "b"), keys("a", "b")
    ran_here.discard(Key("a"))
    ran_here.add(Key("c"))
    remote = keys("b", "c")  # built anew on the worker: another order
    assert list(remote) != list(ran_here)
    rd._sync_set(local, remote)
    assert list(local) == list(ran_here)


def test_renamed_fields_rename_the_callers_dtype():
    local = np.zeros(2, dtype=[("a", "f8"), ("b", "i4")])
    remote = np.ones(2, dtype=[("x", "f8"), ("y", "i4")])
    rd._sync_ndarray(local, remote)
    assert local.dtype.names == ("x", "y") and local["x"].tolist() == [1.0, 1.0]


class Tagged(np.ndarray):
    pass


def tagged(values, tag):
    array = np.asarray(values, dtype=float).view(Tagged)
    array.tag = tag
    return array


@pytest.mark.parametrize(
    "local, remote, own_state",
    [
        (np.ma.array([1.0, 2.0], mask=[0, 1]),
         np.ma.array([3.0, 4.0], mask=[1, 0], fill_value=-1.0),
         lambda a: (a.mask.tolist(), float(a.fill_value)) == ([True, False], -1.0)),
        (tagged([1.0], "old"), tagged([2.0], "new"), lambda a: a.tag == "new"),
    ],
    ids=["masked", "own attribute"],
)
def test_an_array_subclass_takes_its_own_state_too(local, remote, own_state):
    rd._sync_ndarray(local, remote)
    assert np.asarray(local).tolist() == np.asarray(remote).tolist() and own_state(local)


def test_tensors_copy_under_no_grad(torch):
    local = T.Tensor([0, 0])
    rd._sync_tensor(local, T.Tensor([1, 2]))
    assert local.values == [1, 2] and T.GRAD_OFF == []


def test_modules_and_optimizers_load_the_remote_state(torch):
    model = T.Module(w=1)
    rd._sync_module(model, T.Module(w=2))
    assert model.state == {"w": 2} and model.strict_seen == [True]
    optimizer = T.Optimizer(lr=1)
    rd._sync_optimizer(optimizer, T.Optimizer(lr=0.5))
    assert optimizer.state == {"lr": 0.5} and optimizer.calls == [(({"lr": 0.5},), {})]


def read_only(shape=3):
    array = np.zeros(shape)
    array.flags.writeable = False
    return array


def locked(shape=3):
    """A read-only array whose memory cannot be written at all."""
    return np.frombuffer(bytes(8 * shape))


# (sync function, local, remote, message); `None` for torch objects made
# once the fake torch is loaded.
REFUSALS = [
    ("_sync_bytearray", bytearray(b"a"), "text", "bytearray write-back type mismatch"),
    ("_sync_list", [1], (1,), "list write-back type mismatch"),
    ("_sync_dict", {}, [("a", 1)], "dict write-back type mismatch"),
    ("_sync_set", {1}, [1], "set write-back type mismatch"),
    ("_sync_ndarray", np.zeros(2), [0.0, 0.0], "ndarray write-back type mismatch"),
    ("_sync_ndarray", np.zeros(2), np.zeros(3), "ndarray write-back shape/dtype mismatch"),
    ("_sync_ndarray", np.zeros(2), np.zeros(2, dtype=np.int32),
     "ndarray write-back shape/dtype mismatch"),
    # Other names over other fields are no renaming.
    ("_sync_ndarray", np.zeros(2, dtype=[("a", "f8"), ("b", "i4")]),
     np.zeros(2, dtype=[("x", "i8"), ("y", "i4")]), "ndarray write-back shape/dtype mismatch"),
    # Shape before writeability.
    ("_sync_ndarray", locked(), np.zeros(2), "ndarray write-back shape/dtype mismatch"),
    ("_sync_ndarray", locked(), np.ones(3), "ndarray not writeable"),
]


@pytest.mark.parametrize("fn, local, remote, message", REFUSALS)
def test_checks_refuse_before_writing(fn, local, remote, message):
    before = local.copy()
    with pytest.raises(rd._StateSyncError) as caught:
        getattr(rd, fn)(local, remote)
    assert str(caught.value) == message and caught.value.__cause__ is None
    assert (local == before).all() if isinstance(local, np.ndarray) else local == before


def flagged(values, writeable):
    array = np.array(values, dtype=float)
    array.flags.writeable = writeable
    return array


@pytest.mark.parametrize(
    "local_writeable, remote_writeable",
    [
        (False, False),  # the call cleared the flag, wrote, and set it again
        (False, True),  # it made the array writeable
        (True, False),  # it made the array read-only
    ],
)
def test_an_array_takes_its_writeable_flag_too(local_writeable, remote_writeable):
    local = flagged([1.0, 2.0], local_writeable)
    rd._sync_ndarray(local, flagged([3.0, 4.0], remote_writeable))
    assert local.tolist() == [3.0, 4.0] and local.flags.writeable is remote_writeable


@pytest.mark.parametrize(
    "fn, make_local, make_remote, message",
    [
        ("_sync_module", lambda: T.Module(), lambda: object(), "module write-back type mismatch"),
        ("_sync_optimizer", lambda: T.Optimizer(), lambda: T.Module(),
         "optimizer write-back type mismatch"),
        ("_sync_tensor", lambda: T.Tensor([1]), lambda: [1], "tensor write-back type mismatch"),
        ("_sync_tensor", lambda: T.Tensor([1], "cuda"), lambda: T.Tensor([1, 2]),
         "tensor write-back on cuda unsupported"),  # the device before the shape
        ("_sync_tensor", lambda: T.Tensor([1]), lambda: T.Tensor([1], "cuda"),
         "tensor write-back on cuda unsupported"),
        ("_sync_tensor", lambda: T.Tensor([1]), lambda: T.Tensor([1, 2]),
         "tensor write-back shape/dtype mismatch"),
        ("_sync_tensor", lambda: T.Tensor([1]), lambda: T.Tensor([1], dtype="int64"),
         "tensor write-back shape/dtype mismatch"),
    ],
)
def test_torch_checks(torch, fn, make_local, make_remote, message):
    with pytest.raises(rd._StateSyncError) as caught:
        getattr(rd, fn)(make_local(), make_remote())
    assert str(caught.value) == message and caught.value.__cause__ is None


@pytest.mark.parametrize(
    "fn, local, remote, prefix, cause",
    [
        ("_sync_module", T.Module(w=1), T.Module(v=1), "module load_state_dict failed: ",
         RuntimeError),
        ("_sync_tensor", T.Tensor([1]), T.Tensor([2]), "tensor copy_ failed: ", ZeroDivisionError),
    ],
)
def test_failed_actions_carry_their_cause(torch, monkeypatch, fn, local, remote, prefix, cause):
    if fn == "_sync_tensor":
        monkeypatch.setattr(T.Tensor, "copy_", lambda self, other: 1 / 0)
    with pytest.raises(rd._StateSyncError) as caught:
        getattr(rd, fn)(local, remote)
    error = caught.value
    assert type(error.__cause__) is cause
    assert str(error) == prefix + str(error.__cause__)
    assert error.__suppress_context__ and error.__context__ is error.__cause__
    assert T.GRAD_OFF == []  # no_grad was left


def test_a_failing_device_probe_is_reported(torch, monkeypatch):
    monkeypatch.setattr(T.Tensor, "is_cuda", property(lambda self: 1 / 0))
    with pytest.raises(rd._StateSyncError, match="^tensor device probe failed: division by zero$"):
        rd._sync_tensor(T.Tensor([1]), T.Tensor([1]))


@pytest.mark.parametrize(
    "fn, message",
    [
        ("_sync_ndarray", "ndarray write-back type mismatch"),
        ("_sync_module", "module write-back type mismatch"),
        ("_sync_optimizer", "optimizer write-back type mismatch"),
        ("_sync_tensor", "tensor write-back type mismatch"),
    ],
)
def test_unloaded_libraries_refuse_everything(monkeypatch, fn, message):
    monkeypatch.setattr(rd, "_numpy", lambda: None)
    monkeypatch.setattr(rd, "_torch", lambda: None)
    with pytest.raises(rd._StateSyncError, match=f"^{message}$"):
        getattr(rd, fn)(np.zeros(1), np.zeros(1))


def test_unguarded_steps_raise_their_own_errors():
    class Frozen(list):
        def __setitem__(self, key, value):
            raise TypeError("frozen")

    with pytest.raises(TypeError, match="frozen"):
        rd._sync_list(Frozen([1]), [2])

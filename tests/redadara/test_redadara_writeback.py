"""Write-back of mutated arguments: which calls may leave, which need their
arguments written back, and the write-back with snapshot and rollback."""

import numpy as np
import pytest

import ostrel.redadara as rd


class Holder:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize(
    "args, kwargs, is_method, ok",
    [
        ((1, "s", (2, 3)), {"k": None}, False, True),
        (([1], bytearray()), {"k": {"a": 1}}, False, True),
        ((Holder(),), {}, False, False),  # an ordinary instance as a plain argument
        ((Holder(items=[1], n=2),), {}, True, True),  # ...but fine as a method's instance
        ((Holder(junk=object()),), {}, True, False),
        ((Holder(items=[1]), [[1]]), {}, True, False),  # the other arguments still count
        ((), {"k": object()}, True, False),  # no instance: only the keywords
        ((), {}, True, True),
    ],
)
def test_state_transfer_ok(monitor, args, kwargs, is_method, ok):
    assert monitor._state_transfer_ok(args, kwargs, is_method) is ok


BASE = np.arange(8.0)
BYTES = bytearray(8)


@pytest.mark.parametrize(
    "args, kwargs, ok",
    [
        ((BASE, BASE[:4]), {}, False),  # two views of one buffer
        ((BASE,), {"view": BASE[::2]}, False),
        ((np.frombuffer(BYTES, dtype=np.uint8), BYTES), {}, False),
        ((BASE, BASE), {}, True),  # the same array twice writes the same object
        ((BASE[:4], BASE[4:]), {}, True),  # disjoint halves
        ((np.ones(2), np.ones(2)), {}, True),
    ],
)
def test_arguments_sharing_memory_stay_local(monitor, args, kwargs, ok):
    is_method = isinstance(args[0], Holder)
    assert monitor._state_transfer_ok(args, kwargs, is_method) is ok


def _tensors(torch):
    base = torch.Tensor(n=8)
    return {
        "view": (base, base.view()),
        "two views": (base.view(), base.view()),
        "inside": (base, torch.Tensor(n=2, storage=(base.storage[0] + 8, 8))),
        "straddling": (base, torch.Tensor(n=4, storage=(base.storage[0] + 28, 16))),
        "same twice": (base, base),
        "adjacent": (base, torch.Tensor(n=2, storage=(base.storage[0] + 32, 8))),
        "other device": (base, torch.Tensor(n=8, device="mps", storage=base.storage)),
        "no bytes": (base, torch.Tensor(values=(), storage=(base.storage[0], 0))),
        "no memory": (torch.Tensor(storage=(0, 4)), torch.Tensor(storage=(0, 4))),
        "apart": (torch.Tensor(n=2), torch.Tensor(n=2)),
    }


@pytest.mark.parametrize(
    "case, ok",
    [
        ("view", False),  # a tensor and a view of it
        ("two views", False),
        ("inside", False),  # a storage within another's bytes
        ("straddling", False),
        ("same twice", True),
        ("adjacent", True),  # touching ends share no byte
        ("other device", True),  # equal addresses on two devices are two memories
        ("no bytes", True),
        ("no memory", True),  # address 0: no memory, as on the meta device
        ("apart", True),
    ],
)
def test_tensors_over_one_storage_stay_local(monitor, torch, case, ok):
    first, second = _tensors(torch)[case]
    assert monitor._state_transfer_ok((first,), {"t": second}, False) is ok
    # A method's instance holding one of them counts as well.
    assert monitor._state_transfer_ok((Holder(t=first), second), {}, True) is ok


def test_an_instance_attribute_sharing_memory_stays_local(monitor):
    assert monitor._state_transfer_ok((Holder(buf=BASE), BASE[2:]), {}, True) is False
    assert monitor._state_transfer_ok((Holder(buf=BASE), np.ones(2)), {}, True) is True


@pytest.mark.parametrize(
    "args, kwargs, needed",
    [
        ((1, "s", (1, 2)), {"k": 2.0}, False),
        (([1],), {}, True),
        ((1,), {"k": np.zeros(1)}, True),
        ((Holder(items=[1], n=2),), {}, True),  # an instance with a synced attribute
        ((Holder(n=2),), {}, False),
        ((), {}, False),
    ],
)
def test_needs_writeback(monitor, args, kwargs, needed):
    assert monitor._needs_writeback(args, kwargs) is needed


def test_remote_state_lands_in_the_callers_objects(monitor):
    items, table, buffer, array = [1], {"a": 1}, bytearray(b"x"), np.zeros(2)
    holder = Holder(log=[], count=1)
    log = holder.log
    remote_holder = Holder(log=["ran"], count=99)
    post_args = ([1, 2], {"a": 2}, remote_holder)
    post_kwargs = {"buffer": b"yz", "array": np.ones(2), "extra": [9]}
    assert monitor._apply_writeback(
        (items, table, holder), {"buffer": buffer, "array": array, "missing": [0]},
        post_args, post_kwargs) is None
    assert (items, table, bytes(buffer), array.tolist()) == ([1, 2], {"a": 2}, b"yz", [1.0, 1.0])
    # The attribute's object is synced in place; the int keeps its local binding.
    assert holder.log is log and log == ["ran"] and holder.count == 1


def test_pairs_follow_zip_and_shared_keywords(monitor):
    first, second = [1], [2]
    monitor._apply_writeback((first, second), {}, ([10],), {})
    assert (first, second) == ([10], [2])
    holder = Holder(log=[1], other=[2])
    monitor._apply_writeback((holder,), {}, (Holder(log=[3]),), {})  # `other` missing remotely
    assert (holder.log, holder.other) == ([3], [2])
    monitor._apply_writeback((holder,), {}, (object(),), {})  # no __dict__ on the remote side
    assert holder.log == [3]


def test_the_same_object_twice_gets_two_entries(monitor, monkeypatch):
    seen = []
    monkeypatch.setattr(rd, "_sync_list", lambda local, remote: seen.append(remote))
    shared = [0]
    monitor._apply_writeback((shared, shared), {}, ([1], [2]), {})
    assert seen == [[1], [2]]


def test_empty_call_copies_nothing(monitor, monkeypatch):
    monkeypatch.setattr("copy.deepcopy", lambda obj: pytest.fail("copied"))
    assert monitor._apply_writeback((), {}, (), {}) is None


class Fails:
    """Sync functions that record what they were given; one raises."""

    def __init__(self, monkeypatch, error, at=1, writes_first=False):
        self.calls = []
        count = [0]

        def sync(local, remote):
            count[0] += 1
            self.calls.append((local, list(remote)))
            if count[0] == at + 1:
                if writes_first:
                    local[:] = ["half"]
                raise error
            local[:] = remote

        monkeypatch.setattr(rd, "_sync_list", sync)


def three_lists():
    return [1], [2], [3]


def cause(error):
    error.__cause__ = ValueError("inner")
    return error


@pytest.mark.parametrize(
    "error, writes_first, second_restored",
    [
        # A check refuses before writing: nothing to restore on that entry.
        (rd._StateSyncError("list write-back type mismatch"), False, False),
        # A guarded action failed part-way: its entry is restored too.
        (cause(rd._StateSyncError("module load_state_dict failed: x")), True, True),
        # Any other error rolls back as well.
        (KeyError("boom"), True, True),
    ],
)
def test_a_failed_write_rolls_back(monitor, monkeypatch, error, writes_first, second_restored):
    a, b, c = three_lists()
    Fails(monkeypatch, error, at=1, writes_first=writes_first)
    with pytest.raises(type(error)) as caught:
        monitor._apply_writeback((a, b, c), {}, ([10], [20], [30]), {})
    assert caught.value is error  # the very exception, unchanged
    assert a == [1] and c == [3]  # restored; never applied
    assert b == ([2] if second_restored else ["half"] if writes_first else [2])


def test_uncopyable_entries_are_skipped_and_failed_restores_ignored(monitor, monkeypatch):
    import copy

    real = copy.deepcopy
    first, stuck, uncopyable, last = [1], [2], [3], [4]
    monkeypatch.setattr(copy, "deepcopy",
                        lambda obj: (_ for _ in ()).throw(TypeError("no copy"))
                        if obj is uncopyable else real(obj))

    def sync(local, remote):
        if remote == ["boom"]:
            raise rd._StateSyncError("list write-back type mismatch")
        if local is stuck and remote == [2]:
            raise RuntimeError("restore fails")
        local[:] = remote

    monkeypatch.setattr(rd, "_sync_list", sync)
    with pytest.raises(rd._StateSyncError):
        monitor._apply_writeback((first, stuck, uncopyable, last), {},
                                 ([10], [20], [30], ["boom"]), {})
    # No snapshot: the remote state stays; a failed restore does not stop the others.
    assert (first, stuck, uncopyable, last) == ([1], [20], [30], [4])


def test_an_interrupt_is_not_rolled_back(monitor, monkeypatch):
    a, b, c = three_lists()
    Fails(monkeypatch, KeyboardInterrupt(), at=1)
    with pytest.raises(KeyboardInterrupt):
        monitor._apply_writeback((a, b, c), {}, ([10], [20], [30]), {})
    assert a == [10]

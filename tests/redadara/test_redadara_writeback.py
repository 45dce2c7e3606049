"""Write-back of mutated arguments: which calls may leave, which need their
arguments written back, and the write-back of a reply's entries with
snapshot, rollback and the check against the worker's digests."""

import numpy as np
import pytest

import ostrel.redadara as rd
from redadara_support import captured, remote_capture, remote_run

R = rd.Reason
rr = remote_run()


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


# ---- the write-back of a reply's entries ----

def remote(func, args, kwargs=None):
    """(positional entries, keyword entries) of a remote run of `func`: run
    here on a copy of the call, as the worker holds it."""
    kwargs = {} if kwargs is None else kwargs
    status, _, entries, keyword_entries, _ = captured(remote_capture, func, args, kwargs,
                                                      copied=True)
    assert status == "ok"
    return entries, keyword_entries


def whole(value, args=(), kwargs=None, digest=None):
    """The entry of an argument the run left holding `value`."""
    if digest is None:
        digest = rr.ref_digest(value, rr.argument_refs(args, {} if kwargs is None else kwargs))
    return ("whole", (value,), digest)


def transform(items, table, holder, *, buffer, array):
    items.append(2)
    table["a"] = 2
    holder.log.append("ran")
    holder.count = 99
    holder.tag = table
    del holder.gone
    buffer[:] = b"yz"
    array += 1


def test_remote_state_lands_in_the_callers_objects(monitor):
    items, table, buffer, array = [1], {"a": 1}, bytearray(b"x"), np.zeros(2)
    holder = Holder(log=[], count=1, gone=0)
    log = holder.log
    args, kwargs = (items, table, holder), {"buffer": buffer, "array": array}
    assert monitor._apply_writeback(args, kwargs, *remote(transform, args, kwargs)) is None
    assert (items, table, bytes(buffer), array.tolist()) == ([1, 2], {"a": 2}, b"yz", [1.0, 1.0])
    # In place where the call changed an attribute's object, bound as the
    # call bound them (to the caller's own objects where it bound one of
    # the call's), deleted where it deleted them.
    assert holder.log is log and log == ["ran"] and holder.count == 99
    assert holder.tag is table and not hasattr(holder, "gone")


def test_entries_pair_with_the_arguments_they_name(monitor):
    first, second = [1], [2]
    monitor._apply_writeback((first, second), {}, [whole([10], (first, second))], {})
    assert (first, second) == ([10], [2])  # an argument without an entry is left alone
    kwargs = {"a": [1], "b": [2]}
    monitor._apply_writeback((), kwargs, [], {"a": whole([3], (), kwargs), "c": whole([4])})
    assert kwargs == {"a": [3], "b": [2]}
    shared = [0]
    monitor._apply_writeback((shared, shared), {}, *remote(lambda x, y: x.append(1),
                                                          (shared, shared)))
    assert shared == [0, 1]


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
    lists = [1], [2], [3]
    return lists, [whole([10 * n], lists) for n in (1, 2, 3)]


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
        # Any other error rolls back as well, an interrupt included.
        (KeyError("boom"), True, True),
        (KeyboardInterrupt(), True, True),
    ],
)
def test_a_failed_write_rolls_back(monitor, monkeypatch, error, writes_first, second_restored):
    (a, b, c), entries = three_lists()
    Fails(monkeypatch, error, at=1, writes_first=writes_first)
    with pytest.raises(type(error)) as caught:
        monitor._apply_writeback((a, b, c), {}, entries, {})
    assert caught.value is error  # the very exception, unchanged
    assert a == [1] and c == [3]  # restored; never applied
    assert b == ([2] if second_restored else ["half"] if writes_first else [2])


def test_a_rollback_gives_renamed_fields_their_names_back(monitor):
    # The rename is made on the dtype object, which a copy of the array shares.
    renamed = np.zeros(2, dtype=[("a", "f8"), ("b", "i4")])
    after = renamed.copy().view([("x", "f8"), ("y", "i4")])
    args = (renamed, [1])
    entries = [whole(after, args), whole((1,), args)]  # a tuple for a list: refused
    with pytest.raises(rd._StateSyncError):
        monitor._apply_writeback(args, {}, entries, {})
    assert renamed.dtype.names == ("a", "b") and args[1] == [1]


def test_uncopyable_entries_are_skipped_and_failed_restores_ignored(monitor, monkeypatch):
    import copy

    args = first, stuck, uncopyable, last = [1], [2], [3], [4]
    for copier in ("copy", "deepcopy"):  # a list of atoms needs no deep copy
        real = getattr(copy, copier)
        monkeypatch.setattr(copy, copier,
                            lambda obj, real=real: (_ for _ in ()).throw(TypeError("no copy"))
                            if obj is uncopyable else real(obj))

    def sync(local, remote):
        if remote == ["boom"]:
            raise rd._StateSyncError("list write-back type mismatch")
        if local is stuck and remote == [2]:
            raise RuntimeError("restore fails")
        local[:] = remote

    monkeypatch.setattr(rd, "_sync_list", sync)
    with pytest.raises(rd._StateSyncError):
        monitor._apply_writeback(args, {}, [whole(v, args) for v in ([10], [20], [30], ["boom"])],
                                 {})
    # No snapshot: the remote state stays; a failed restore does not stop the others.
    assert (first, stuck, uncopyable, last) == ([1], [20], [30], [4])


def test_an_interrupt_during_a_rollback_waits_for_its_end(monitor, monkeypatch):
    (a, b, c), entries = three_lists()
    interrupt = KeyboardInterrupt()

    def sync(local, remote):
        if remote == [30]:
            raise rd._StateSyncError("list write-back type mismatch")
        if local is b and remote == [2]:  # the first restore, in reverse order
            raise interrupt
        local[:] = remote

    monkeypatch.setattr(rd, "_sync_list", sync)
    with pytest.raises(KeyboardInterrupt) as caught:
        monitor._apply_writeback((a, b, c), {}, entries, {})
    # The restores after it ran; then the interrupt went on, in place of the failure.
    assert caught.value is interrupt
    assert (a, b, c) == ([1], [20], [3])


class Locked(Holder):
    """Refuses to bind `locked`."""

    def __setattr__(self, name, value):
        if name == "locked":
            raise AttributeError("locked")
        super().__setattr__(name, value)


def test_a_failed_rebinding_rolls_back_what_came_before(monitor):
    log, items = [1], [2]
    holder = Locked(log=log, count=1, gone=0)
    changes = {"log": ("in place", ([9],), b"unchecked"), "count": ("bound", 5),
               "locked": ("bound", 6)}
    with pytest.raises(AttributeError, match="locked"):
        monitor._apply_writeback((items, holder), {}, [whole([3], (items, holder)),
                                                       ("attrs", changes, ("gone",), b"")], {})
    assert (items, holder.log, holder.count, holder.gone) == ([2], [1], 1, 0)
    assert holder.log is log


def test_a_write_that_leaves_another_state_than_the_workers_is_undone(monitor):
    # The digests differ: the caller's object, once written, does not hold
    # what the worker's held.
    first, second, holder = [1], [2], Holder(n=1)
    kwargs = {"k": [3]}
    args = (first, second, holder)
    bound = rr.ref_digest(Holder(n=2), rr.argument_refs(args, kwargs))
    entries = [whole([10], args, kwargs), whole([20], digest=b"other"),
               ("attrs", {"n": ("bound", 2)}, (), bound)]
    with pytest.raises(rd._EffectsError) as caught:
        monitor._apply_writeback(args, kwargs, entries, {"k": whole([30], args, kwargs)})
    assert caught.value.args == (R.UNSYNCABLE_MUTATION, "argument 1 after its write-back")
    assert (first, second, holder.n, kwargs) == ([1], [2], 1, {"k": [3]})
    with pytest.raises(rd._EffectsError) as caught:
        monitor._apply_writeback((), kwargs, [], {"k": whole([30], digest=b"other")})
    assert caught.value.args == (R.UNSYNCABLE_MUTATION, "argument 'k' after its write-back")
    assert kwargs == {"k": [3]}


class Slotted:
    __slots__ = ("value",)


@pytest.mark.parametrize(
    "local, entry, what",
    [
        # Written whole, but nothing can take its state.
        (Slotted(), ("whole", (Slotted(),), b""), "argument 1"),
        (np.array([None, 1], dtype=object), ("whole", (np.array([None, 2], dtype=object),), b""),
         "argument 1, an array of objects,"),
        # An attribute changed in place whose object cannot take the state.
        (Holder(inner=Holder(n=1)),
         ("attrs", {"inner": ("in place", (Holder(n=2),), b"")}, (), b""),
         "argument 1 (attribute inner)"),
        # Attributes, but no instance dictionary to hold them.
        (Slotted(), ("attrs", {"value": ("bound", 1)}, (), b""), "argument 1"),
    ],
)
def test_what_cannot_be_written_back_is_refused_before_anything_is(monitor, local, entry, what):
    first = [1]
    with pytest.raises(rd._EffectsError) as caught:
        monitor._apply_writeback((first, local), {}, [whole([10], (first, local)), entry], {})
    assert caught.value.args == (R.UNSYNCABLE_MUTATION, what)
    assert first == [1]

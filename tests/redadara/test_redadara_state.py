"""Argument state classification: immutable atoms, the choice of a sync
function, the three argument state classes, the attribute-level syncs and
whether a method's instance may leave."""

import collections
import enum
import pathlib
import sys

import numpy as np
import pytest

import fake_torch
import ostrel.redadara as rd

CAP = rd._CONTAINER_SCAN_CAP


class Plain:
    pass


class Slots:
    __slots__ = ("a",)


class Items(list):
    pass


class Table(dict):
    pass


class Blob(bytearray):
    pass


class Colour(enum.IntEnum):
    RED = 1


Point = collections.namedtuple("Point", "x y")


class Located(pathlib.PosixPath):
    """A path subclass whose instances keep attributes of their own."""


def instance(**attrs):
    obj = Plain()
    obj.__dict__.update(attrs)
    return obj


@pytest.mark.parametrize(
    "obj, atom",
    [
        ((), True),
        (frozenset(), True),
        (True, True),
        (None, True),
        (1 + 2j, True),
        (b"bytes", True),
        ("text", True),
        (Colour.RED, True),  # an int-based enum member
        (Point(1, "a"), True),  # a named tuple of atoms
        ((1, ("a", None), frozenset({1.5})), True),
        # A pathlib path is its text; one of a class that keeps an instance
        # dictionary may hold anything else.
        (pathlib.Path("data/a.csv"), True),
        (pathlib.PurePosixPath("/a"), True),
        ((pathlib.Path("a"), "b"), True),
        (Located("a"), False),
        (tuple(range(CAP)), True),  # exactly the cap is scanned
        (tuple(range(CAP + 1)), False),
        (frozenset(range(CAP + 1)), False),
        (bytearray(), False),
        ((bytearray(),), False),
        (([1],), False),
        ([1], False),
        (object(), False),
    ],
)
def test_immutable_atoms(obj, atom):
    assert rd._is_immutable_atom(obj) is atom
    assert rd._is_immutable_atom(obj=obj) is atom


def test_deep_nesting_raises_recursion_error():
    nested = ()
    for _ in range(100_000):
        nested = (nested,)
    with pytest.raises(RecursionError):
        rd._is_immutable_atom(nested)


@pytest.mark.parametrize(
    "obj, chosen",
    [
        (bytearray(10), "_sync_bytearray"),
        (Blob(b"x"), "_sync_bytearray"),
        (np.zeros(3), "_sync_ndarray"),
        ([], "_sync_list"),
        ({}, "_sync_dict"),
        (set(), "_sync_set"),
        ([1, "a", (2, None)], "_sync_list"),
        (Items([1, 2]), "_sync_list"),
        (Table(a=1), "_sync_dict"),
        ({(1, 2): "x"}, "_sync_dict"),
        (list(range(CAP)), "_sync_list"),
        (list(range(CAP + 1)), None),
        (dict.fromkeys(range(CAP + 1)), None),
        (set(range(CAP + 1)), None),
        ([[1]], None),
        ({"k": [1]}, None),
        ({"k": {1}}, None),
        ((1, 2), None),  # atoms need no write-back
        (frozenset({1}), None),
        (1, None),
        (Plain(), None),
        (object(), None),
    ],
)
def test_sync_function_choice(obj, chosen):
    expected = None if chosen is None else getattr(rd, chosen)
    assert rd._roundtrippable(obj) is expected


def test_torch_kinds_only_while_torch_is_loaded(torch, monkeypatch):
    tensor, model, optimizer = torch.Tensor([1]), torch.nn.Module(), torch.optim.Optimizer()
    assert rd._roundtrippable(tensor) is rd._sync_tensor
    assert rd._roundtrippable(model) is rd._sync_module
    assert rd._roundtrippable(optimizer) is rd._sync_optimizer
    monkeypatch.delitem(sys.modules, "torch")
    assert [rd._roundtrippable(o) for o in (tensor, model, optimizer)] == [None] * 3


def test_without_numpy_and_torch_nothing_is_imported():
    from redadara_support import run_python

    got = run_python("""
        import json, sys
        import ostrel.redadara as rd
        answers = [rd._roundtrippable(o) is not None for o in ([1], {}, set(), bytearray(), 1)]
        print(json.dumps([answers, "numpy" in sys.modules, "torch" in sys.modules]))
    """)
    assert got == [[True, True, True, True, False], False, False]


@pytest.mark.parametrize(
    "obj, state_class",
    [
        (1, "immutable"),
        (None, "immutable"),
        ("s", "immutable"),
        ((1, "s"), "immutable"),
        (pathlib.Path("a.csv"), "immutable"),
        ([1, 2], "sync"),
        ([pathlib.Path("a.csv")], "sync"),
        ([], "sync"),
        (bytearray(), "sync"),
        (np.ones(2), "sync"),
        ([[1]], "unsyncable"),
        (([1],), "unsyncable"),
        (object(), "unsyncable"),
        (Plain(), "unsyncable"),
        (len, "unsyncable"),
        (sys, "unsyncable"),
    ],
)
def test_argument_state_class(obj, state_class):
    assert rd._arg_state_class(obj) == state_class


def test_attribute_syncs_in_dict_order():
    obj = instance(data=[1, 2], _cache={"k": 1}, n=3, junk=[object()])
    assert rd._object_attr_syncs(obj) == {"data": rd._sync_list, "_cache": rd._sync_dict}
    assert list(rd._object_attr_syncs(obj)) == ["data", "_cache"]


@pytest.mark.parametrize(
    "obj",
    [[1], {"a": 1}, {1}, bytearray(), 5, np.zeros(2), Slots(), Plain],
    ids=["list", "dict", "set", "bytearray", "atom", "ndarray", "slots", "class"],
)
def test_objects_without_attribute_syncs(obj):
    assert rd._object_attr_syncs(obj) == {}


def test_synced_kinds_are_never_split_by_attributes():
    items = Items([1])
    items.extra = [1, 2]
    assert rd._object_attr_syncs(items) == {}


def test_attribute_scan_stops_at_the_cap(monkeypatch):
    monkeypatch.setattr(rd, "_CONTAINER_SCAN_CAP", 2)
    obj = instance(a=[1], b=[2], c=[3])
    assert list(rd._object_attr_syncs(obj)) == ["a", "b"]


@pytest.mark.parametrize(
    "obj, fully",
    [
        (None, True),
        (7, True),
        (bytearray(), True),
        (object(), False),
        (instance(a=[1], b=2), True),
        (instance(_hidden=object()), False),
        (instance(a=[[1]]), False),
        (Items([1]), True),
        (Slots(), False),
    ],
)
def test_fully_syncable(obj, fully):
    assert rd._fully_syncable(obj) is fully


def test_a_synced_object_may_hold_anything_privately():
    items = Items([1])
    items._private = object()
    assert rd._fully_syncable(items) is True
    items.public = object()
    assert rd._fully_syncable(items) is False


@pytest.mark.parametrize("extra, fully", [(0, True), (1, False)])
def test_fully_syncable_refuses_past_the_cap(monkeypatch, extra, fully):
    monkeypatch.setattr(rd, "_CONTAINER_SCAN_CAP", 3)
    obj = instance(**{f"a{i}": i for i in range(3 + extra)})
    assert rd._fully_syncable(obj) is fully


def test_zero_cap_admits_only_empty_containers(monkeypatch):
    monkeypatch.setattr(rd, "_CONTAINER_SCAN_CAP", 0)
    assert rd._is_immutable_atom(()) and not rd._is_immutable_atom((1,))
    assert rd._roundtrippable([]) is rd._sync_list and rd._roundtrippable([1]) is None


def test_replaced_functions_are_obeyed(monkeypatch):
    # The classification asks the module's current functions, as Python would.
    monkeypatch.setattr(rd, "_is_immutable_atom", lambda obj: isinstance(obj, list))
    assert rd._arg_state_class([object()]) == "immutable"
    monkeypatch.setattr(rd, "_roundtrippable", lambda obj: "chosen")
    assert rd._arg_state_class(object()) == "sync"
    assert rd._object_attr_syncs(instance(a=object())) == {"a": "chosen"}


def test_errors_of_the_object_reach_the_caller():
    class Broken(list):
        def __len__(self):
            raise ZeroDivisionError("len")

    with pytest.raises(ZeroDivisionError):
        rd._roundtrippable(Broken())

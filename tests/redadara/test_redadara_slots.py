"""Instances of classes with `__slots__`: the worker holds a class the
program ships by value as cloudpickle builds it again, without its slots
(every attribute in an instance dictionary); both sides read, number,
digest and pickle such an instance as the program's class holds it."""

import pickle

import cloudpickle
import pytest

from redadara_support import remote_run

rr = remote_run()


def as_on_the_worker(cls):
    """`cls` built again as cloudpickle builds a class shipped by value,
    without looking it up among the classes this process already has."""
    make, args, state, _, _, set_state = cloudpickle.cloudpickle._dynamic_class_reduce(cls)
    bases = tuple(as_on_the_worker(base) if base.__module__ == __name__ else base
                  for base in args[2])
    built = make(args[0], args[1], bases, args[3], None, args[5])
    set_state(built, state)
    return built


class Point:
    __slots__ = ("x", "y", "__weakref__")


class Mixed:
    __slots__ = ("items", "__dict__")


class Base:
    __slots__ = ("x", "w")


class Child(Base):
    __slots__ = ("y",)


class Open(Base):
    pass


def worker_reduction(obj):
    """How the worker's reply pickles `obj`."""
    reduced = rr.slotted_reduction(obj, 5)
    return obj.__reduce_ex__(5) if reduced is NotImplemented else reduced


def filled(cls, **values):
    obj = cls.__new__(cls)
    for name, value in values.items():
        setattr(obj, name, value)
    return obj


# (class, attributes set, the state pickling gives an instance of the
# program's class: a slot left unset is absent)
CASES = [
    (Point, {"x": 1, "y": [2]}, (None, {"x": 1, "y": [2]})),
    (Point, {"x": 1}, (None, {"x": 1})),
    (Mixed, {"items": [1], "label": "m"}, ({"label": "m"}, {"items": [1]})),
    (Mixed, {"label": "m"}, {"label": "m"}),
    (Child, {"x": 1, "w": 2, "y": 3}, (None, {"y": 3, "x": 1, "w": 2})),
    (Open, {"x": 1, "z": 2}, ({"z": 2}, {"x": 1})),
]


@pytest.mark.parametrize("cls, values, state", CASES, ids=lambda c: getattr(c, "__name__", ""))
def test_an_instance_reads_and_pickles_alike_on_both_sides(cls, values, state):
    here, there = filled(cls, **values), filled(as_on_the_worker(cls), **values)
    assert isinstance(there.__dict__, dict) and not hasattr(type(there), "x")  # no slots there
    assert here.__reduce_ex__(5)[2] == state
    assert worker_reduction(there)[2] == state
    assert rr.whole(here) == rr.whole(there) == (not rr.keeps_dict(cls))
    if not rr.whole(here):
        assert rr.instance_attributes(here) == rr.instance_attributes(there)
    items = [4, 5]
    numbered = [rr.argument_refs((obj, items), {}) for obj in (here, there)]
    assert list(numbered[0].values()) == list(numbered[1].values())
    assert numbered[0][id(items)] == numbered[1][id(items)]
    refs = rr.argument_refs((), {})
    assert rr.ref_digest(here, refs) == rr.ref_digest(there, refs)


class Reduced:
    """Pickles as the reduction it is given."""

    def __init__(self, reduction):
        self.reduction = reduction

    def __reduce__(self):
        return self.reduction


def new(cls):
    return cls.__new__(cls)


def loaded_here(reduction, cls):
    """What the program loads of an instance the worker pickles by
    `reduction` (copyreg's __newobj__ and a state): one of the program's
    `cls`, its state set as pickle's loader sets it."""
    return pickle.loads(pickle.dumps(Reduced((new, (cls,), reduction[2]))))


@pytest.mark.parametrize("cls, values", [(Point, {"x": 1, "y": 2}),
                                         (Mixed, {"items": [1], "label": "m"})])
def test_the_worker_pickles_such_an_instance_in_the_form_the_program_loads(cls, values):
    there = filled(as_on_the_worker(cls), **values)
    here = loaded_here(worker_reduction(there), cls)
    assert type(here) is cls and {n: getattr(here, n) for n in values} == values
    if cls is Point:  # as the worker would pickle it by itself
        with pytest.raises(AttributeError, match="no attribute '__dict__'"):
            loaded_here(there.__reduce_ex__(5), cls)
    assert rr.slotted_reduction(filled(cls, **values), 5) is NotImplemented  # real slots here

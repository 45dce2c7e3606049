"""What numpy's pickling leaves behind of an array argument, a subclass's
own attributes and a cleared writeable flag, travels with it to the worker
and back: the function sees the array as the program holds it, and what
the call made of them is written back."""

import numpy as np
import pytest

import ostrel.redadara as rd
from redadara_support import remote_run

rr = remote_run()


class Tagged(np.ndarray):
    unit = "m"

    def __array_finalize__(self, obj):
        self.unit = getattr(obj, "unit", "m")


def tagged(values, unit):
    array = np.asarray(values, dtype=float).view(Tagged)
    array.unit = unit
    return array


def read_only(array):
    array.flags.writeable = False
    return array


def to_metres(a, into):
    seen = a.unit
    a *= {"km": 1000.0, "m": 1.0}[seen]
    a.unit = into
    return seen


def test_an_array_subclass_keeps_its_own_attributes_out_and_back(cloud):
    a = tagged([1.0, 2.0], "km")
    assert cloud._cloud_execute(to_metres, (a, "m"), {}) == "km"  # as the program holds it
    assert type(a) is Tagged and a.unit == "m" and np.asarray(a).tolist() == [1000.0, 2000.0]


def try_write(t):
    try:
        t[0] = 9.0
    except ValueError as exc:
        return str(exc)
    return "written"


# the array argument, the function, what it returns, whether the array is
# writeable after the call, what it holds
FLAGS = [
    # Read-only out: a write fails on the worker as in the program.
    (lambda: read_only(np.arange(6.0)[::2]), try_write,
     "assignment destination is read-only", False, [0.0, 2.0, 4.0]),
    (lambda: read_only(tagged([1.0], "km")), try_write,
     "assignment destination is read-only", False, [1.0]),
    # Made read-only, or writeable again, on the worker: back with the flag.
    (lambda: np.arange(3.0), lambda t: t.setflags(write=False), None, False, [0.0, 1.0, 2.0]),
    (lambda: read_only(np.arange(6.0)[::2]), lambda t: (t.setflags(write=True), try_write(t))[1],
     "written", True, [9.0, 2.0, 4.0]),
]


@pytest.mark.parametrize("make, func, result, writeable, values", FLAGS,
                         ids=["strided read-only", "subclass read-only", "frozen", "thawed"])
def test_an_arrays_writeable_flag_goes_out_and_back(cloud, make, func, result, writeable, values):
    t = make()
    assert cloud._cloud_execute(func, (t,), {}) == result
    assert t.flags.writeable is writeable and np.asarray(t).tolist() == values
    assert try_write(t) == ("written" if writeable else "assignment destination is read-only")


def test_only_arrays_that_lose_something_travel_beside_the_call():
    a, b = tagged([1.0], "km"), read_only(np.zeros(2))
    args = ([np.ones(2), a], np.ones(1))
    # Places: the arguments first, then the members of the list.
    assert rr.array_states(rr.argument_refs(args, {"b": b})) == {2: (None, False), 4: ({"unit": "km"}, True)}
    assert rr.array_states(rr.argument_refs((np.ones(2), [1.0]), {})) is None


def test_the_digest_of_an_array_counts_its_writeable_flag():
    refs = rr.argument_refs((), {})
    assert rr.ref_digest(np.zeros(2), refs) != rr.ref_digest(read_only(np.zeros(2)), refs)


def test_a_rollback_gives_an_array_its_flag_and_attributes_back(monitor):
    a, items = read_only(tagged([1.0], "km")), [1]
    args = (a, items)
    refs = rr.argument_refs(args, {})
    changed = tagged([2.0], "m")
    entries = [("whole", (changed,), rr.ref_digest(changed, refs)),
               ("whole", ((1,),), b"")]  # a tuple for a list: refused
    with pytest.raises(rd._StateSyncError):
        monitor._apply_writeback(args, {}, entries, {})
    assert a.unit == "km" and not a.flags.writeable and np.asarray(a).tolist() == [1.0]

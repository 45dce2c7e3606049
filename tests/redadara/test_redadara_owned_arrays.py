"""Every array that crosses owns its memory as the program's own arrays do:
an argument in the call, a result or a written-back array here, with its
class, dtype, layout, writeable flag and a subclass's own attributes;
views among what a call returns stay views of one another; an argument the
call resized in place is resized here. Through a transport that receives
arrays into arrays of their own (the client stand-in) nothing is copied;
through one that loads them over its buffers (FakeClient), once."""

import tempfile
import warnings

import numpy as np
import pytest

import ostrel.redadara as rd
import ostrel._client.wire as client_wire
from ostrel.client import Lumbra
from redadara_support import remote_run

rr = remote_run()


class Tagged(np.ndarray):
    def __array_finalize__(self, obj):
        self.unit = getattr(obj, "unit", "m")


def frozen(array):
    array.flags.writeable = False
    return array


def tagged(values, unit):
    array = np.asarray(values, dtype=float).view(Tagged)
    array.unit = unit
    return array


def made(kind):
    """Arrays a call makes, of every kind numpy pickles its own way."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)  # np.matrix
        return {
            "C": np.arange(3000.0),
            "Fortran": np.asfortranarray(np.arange(1200.0).reshape(30, 40)),
            "axes permuted": np.ones((20, 30, 4)).transpose(1, 0, 2).copy(order="K"),
            # numpy loads an array of at most 1000 bytes pickled by its
            # bytes into memory of its own
            "small": np.arange(6.0),
            "small Fortran": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
            "small, axes permuted": np.ones((2, 3, 4)).transpose(1, 0, 2).copy(order="K"),
            "small, strided": np.arange(30.0)[::3],
            "read-only": frozen(np.arange(2000.0)),
            "strided": np.arange(3000.0)[::3],
            "structured": np.zeros(4, dtype=[("a", "<i4"), ("b", ">f8")]),
            "datetime": np.array(["2020-01-01"] * 400, dtype="M8[D]"),
            "empty": np.zeros((0, 3)),
            "0-d": np.array(2.5),
            "subclass": tagged(np.arange(500.0), "km"),
            "read-only subclass": frozen(tagged([1.0, 2.0], "s")),
            "matrix": np.asmatrix(np.eye(40)),
            "objects": np.array([1, "a", None], dtype=object),
        }[kind]


KINDS = ["C", "Fortran", "axes permuted", "small", "small Fortran", "small, axes permuted",
         "small, strided", "read-only", "strided", "structured", "datetime",
         "empty", "0-d", "subclass", "read-only subclass", "matrix", "objects"]


def layout(array):
    """What a program sees of an array but its values and memory: a strided
    array crosses as the dense one numpy's pickling makes of it."""
    dense = array if array.flags.c_contiguous or array.flags.f_contiguous or array.ndim != 1 \
        else np.ascontiguousarray(array)
    return (type(array), array.dtype, array.dtype.names, array.shape, dense.strides,
            array.flags.writeable, getattr(array, "unit", None))


def check_owned(back, sent):
    assert back.base is None and back.flags.owndata and back.flags.aligned
    assert layout(back) == layout(sent)
    assert back.tolist() == sent.tolist()


@pytest.mark.parametrize("kind", KINDS)
def test_an_array_the_call_returns_owns_its_memory(cloud, kind):
    back = cloud._cloud_execute(made, (kind,), {})
    check_owned(back, made(kind))
    if back.flags.writeable and back.ndim == 1 and type(back) is np.ndarray:
        back.resize(back.size + 2, refcheck=False)  # as the program's own array
        assert back.shape == (made(kind).size + 2,)


def masked(n):
    return np.ma.masked_array(np.arange(n * 1.0), mask=np.arange(n) % 3 == 0, fill_value=-1.0)


def test_a_masked_array_crosses_as_numpy_pickles_it(cloud):
    back = cloud._cloud_execute(masked, (600,), {})
    assert type(back) is np.ma.MaskedArray and back.fill_value == -1.0
    assert back.mask.tolist() == masked(600).mask.tolist() and back.tolist() == masked(600).tolist()


def describe(*arrays):
    return [(a.flags.owndata, a.base is None, layout(a)) for a in arrays]


def test_array_arguments_own_their_memory_in_the_call(cloud):
    sent = [made(kind) for kind in KINDS if kind not in ("objects", "strided", "matrix")]
    seen = cloud._cloud_execute(describe, tuple(sent), {})
    assert seen == [(True, True, layout(a)) for a in sent]


def test_through_the_client_stand_in_nothing_is_copied(monitors, monkeypatch):
    # The reply's arrays as the client stand-in received them: the results
    # are those very arrays.
    delivered, real = [], client_wire.loads

    def loads(*args):
        reply = real(*args)
        delivered.extend(reply[1][2])  # ("ok", ("ok", pickle, out-of-band arrays))
        return reply

    monkeypatch.setattr(client_wire, "loads", loads)
    with Lumbra(progress=False) as client:
        monitor = monitors(lumbra_factory=lambda: client)
        for kind in ("C", "Fortran", "axes permuted", "read-only"):
            back = monitor._cloud_execute(made, (kind,), {})
            check_owned(back, made(kind))
            assert any(back is arrived for arrived in delivered)
            seen = monitor._cloud_execute(describe, (made(kind),), {})
            assert seen == [(True, True, layout(made(kind)))]
        # Two views of one array that stays behind: two arrays, as sent.
        first, second = monitor._cloud_execute(two_views, (), {})
        assert first is not second and first.tolist() == second.tolist()


def two_views():
    grid = np.arange(6.0).reshape(2, 3)
    return grid.T, grid.T


class Holder:
    def __init__(self, values):
        self.values = values


def test_in_the_call_only_arrays_loaded_over_their_buffers_are_copied():
    own, loaded = np.arange(4.0), np.frombuffer(bytearray(32))
    holder = Holder(loaded)
    kwargs = {"k": loaded}
    args = rr.owning_arguments((own, loaded, holder), kwargs)
    assert args[0] is own and args[1] is kwargs["k"] is holder.values  # one copy of one array
    assert args[1].flags.owndata and args[1].tolist() == [0.0] * 4
    assert rr.owning_arguments((own,), {}) == (own,)


def with_views(first):
    grid = np.zeros((4, 3))
    views = [grid[1], grid.T, grid[:, ::2], grid.reshape(3, 4)]
    return (views, grid) if first else (grid, views)


@pytest.mark.parametrize("first", [False, True], ids=["array first", "views first"])
def test_views_among_what_a_call_returns_stay_views(cloud, first):
    back = cloud._cloud_execute(with_views, (first,), {})
    views, grid = back if first else back[::-1]
    assert grid.flags.owndata and all(view.base is grid for view in views)
    grid[1, 0], grid[0, 2], grid[3, 2] = 1.0, 2.0, 3.0
    expected = with_views(first)
    expected_grid = expected[1] if first else expected[0]
    expected_grid[1, 0], expected_grid[0, 2], expected_grid[3, 2] = 1.0, 2.0, 3.0
    assert [v.tolist() for v in views] == [v.tolist() for v in (expected[0] if first else expected[1])]


def lone_view():
    return np.arange(12.0).reshape(3, 4)[:, 1]


def test_a_view_whose_array_stays_behind_comes_as_an_array_of_its_own(cloud):
    back = cloud._cloud_execute(lone_view, (), {})
    assert back.flags.owndata and back.base is None and back.tolist() == [1.0, 5.0, 9.0]


def resize(a, n, b=None):
    a.resize(n, refcheck=False)
    a[:] = np.arange(n)
    if b is not None:
        b.append(1)
    return a.size


@pytest.mark.parametrize("n", [8, 3])
def test_an_argument_resized_by_the_call_is_resized_here(cloud, n):
    a = np.full(6, -1.0)
    assert cloud._cloud_execute(resize, (a, n), {}) == n
    assert a.tolist() == list(range(n)) and a.flags.owndata


def test_a_resized_argument_takes_its_shape_back_in_a_rollback(monitor):
    a, items = np.full(6, -1.0), [1]
    args = (a, items)
    refs = rr.argument_refs(args, {})
    grown = np.arange(8.0)
    entries = [("whole", (grown,), rr.ref_digest(grown, refs)),
               ("whole", ((1,),), b"")]  # a tuple for a list: refused, after the array's
    with pytest.raises(rd._StateSyncError):
        monitor._apply_writeback(args, {}, entries, {})
    assert a.tolist() == [-1.0] * 6 and items == [1]


def shrink_and_view(a):
    a.resize(3, refcheck=False)
    return a[:2]


def test_an_argument_the_reply_shows_a_view_of_is_not_resized(cloud):
    base = np.arange(8.0)
    a = base.copy()
    with pytest.raises(rd._StateSyncError, match="shape/dtype"):
        cloud._cloud_execute(shrink_and_view, (a,), {})
    assert a.shape == (8,) and a.tolist() == base.tolist()


def test_a_view_argument_resized_by_the_call_runs_here(cloud):
    base = np.arange(8.0)
    with pytest.raises(rd._StateSyncError, match="shape/dtype"):
        cloud._cloud_execute(resize, (base[2:],), {"n": 3})
    assert base.tolist() == list(np.arange(8.0))


def fill(m):
    m[:] = 7.0
    return type(m).__name__, m.filename is None, m.flags.owndata


def mapped(path):
    return np.memmap(path, dtype="f8", mode="r", shape=(4,))


def test_a_memmap_returned_comes_as_a_pickle_round_trip_gives_it(cloud, tmp_path):
    np.arange(4.0).tofile(tmp_path / "data")
    back = cloud._cloud_execute(mapped, (str(tmp_path / "data"),), {})
    assert type(back) is np.memmap and back.filename is None and back.flags.owndata
    assert back.tolist() == [0.0, 1.0, 2.0, 3.0] and not back.flags.writeable


def test_a_memmap_crosses_as_pickling_takes_it_and_its_file_is_written_here(cloud):
    with tempfile.NamedTemporaryFile() as file:
        m = np.memmap(file.name, dtype="f8", mode="w+", shape=(4,))
        # In the call: a memmap of no file, as a pickle round trip gives it.
        assert cloud._cloud_execute(fill, (m,), {}) == ("memmap", True, True)
        m.flush()
        assert m.filename == file.name and np.fromfile(file.name).tolist() == [7.0] * 4

"""The payload size estimate, the unpicklable-type scan and the cached
picklability trial: the last three checks of the safety chain."""

import io
import signal
import socket
import sys
import threading

import numpy
import pytest

import ostrel.redadara as rd
from fake_torch import Tensor
from program_alarm import Overdue, program_alarm


class Unsized:
    def __sizeof__(self):
        raise ValueError("no size")


class Unlenable(str):
    def __len__(self):
        raise AssertionError("sized")


class Unreadable(numpy.ndarray):
    @property
    def nbytes(self):
        raise RuntimeError("nbytes")


def nest(value, levels):
    for _ in range(levels):
        value = [value]
    return value


@pytest.fixture
def sized(monitors):
    """_cheap_size under a given payload limit."""
    def size(*args, limit=256 * 1024 * 1024, **kwargs):
        return monitors(policy="off", max_payload_bytes=limit)._cheap_size(args, kwargs)
    return size


@pytest.mark.parametrize(
    "value, expected",
    [
        ("ü" * 10, 10),  # characters, not encoded bytes
        (b"x" * 7, 7),
        (bytearray(5), 5),
        ({"k" * 10**6: b"x" * 10}, 10),  # keys are never sized
        ([b"x" * 100] * 10_000, 1_000_000),  # 4096 sampled, scaled by 10000 / 4096
        (["a"] * 4096 + [b"x" * 10**6] * 904, 5000),  # items beyond the cap never count
        (numpy.ones(1000, dtype=numpy.float32), 4000),
        (numpy.ones(3).view(Unreadable), 0),
        (Unsized(), 512),
        (frozenset({b"x" * 1000}), sys.getsizeof(frozenset({b"x" * 1000}))),
        (nest(b"x" * 1000, 4), 1000),  # opened down to depth 3
        (nest(b"x" * 1000, 5), sys.getsizeof([b""])),  # a list at depth 4 is not opened
        ((), 0),
        ([], 0),
    ],
)
def test_object_size(sized, no_torch, value, expected):
    assert sized(value) == expected


def test_tensor_size_needs_torch_loaded(sized, monkeypatch, torch):
    tensor = Tensor(n=1000, itemsize=4)
    assert sized(tensor) == 4000
    monkeypatch.delitem(sys.modules, "torch")
    assert sized(tensor) == sys.getsizeof(tensor)


def test_summing_stops_past_the_limit(sized):
    # The third value would raise if it were sized.
    assert sized(b"x" * 60, b"x" * 50, Unlenable("x"), limit=100) == 110
    assert sized(b"x" * 60, b"x" * 40, b"x" * 0, limit=100) == 100  # equal goes on
    assert sized(b"x" * 60, y=b"x" * 50, z=Unlenable("x"), limit=100) == 110
    with pytest.raises(AssertionError):
        sized(b"x" * 60, Unlenable("x"), limit=100)


@pytest.mark.parametrize(
    "setting, value, payload, expected",
    [
        ("_CONTAINER_SCAN_CAP", 0, [b"x" * 10] * 3, 0),
        ("_CONTAINER_SCAN_CAP", -1, [b"x" * 10] * 3, 30),  # two sampled, scaled by 3 / 2
        ("_CONTAINER_SCAN_CAP", -5, [b"x" * 10] * 3, 0),
        ("_CONTAINER_SCAN_CAP", 10**30, [b"x" * 10] * 5000, 50_000),
        ("_CONTAINER_SCAN_CAP", 3, [b"x" * 1, b"x" * 2, b"x" * 3, b"x" * 100], 8),  # int(6 * 4 / 3)
        ("_CONTAINER_SCAN_CAP", 3, [b"xx", b"xx", b"x", b""], 6),  # int(5 * 4 / 3), truncated
        ("_CONTAINER_SCAN_CAP", 3, [b"x"] * 3 + [b""] * 4, 7),
        ("_SIZE_DEPTH", 0, [b"x" * 1000], sys.getsizeof([b""])),
        ("_SIZE_DEPTH", -10**30, [b"x" * 1000], sys.getsizeof([b""])),
        ("_SIZE_DEPTH", 10**30, nest(b"x" * 1000, 50), 1000),
    ],
)
def test_size_settings(sized, monkeypatch, setting, value, payload, expected):
    monkeypatch.setattr(rd, setting, value)
    assert sized(payload) == expected


def test_huge_depth_on_self_containing_data_raises(sized, monkeypatch):
    monkeypatch.setattr(rd, "_SIZE_DEPTH", 10**9)
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        sized(loop)
    assert sized([b"x" * 3]) == 3  # and the next estimate is whole again


def test_huge_and_negative_limits(sized):
    assert sized(b"x" * 10, b"x" * 20, limit=10**40) == 30
    assert sized(b"x" * 10, b"x" * 20, limit=-1) == 10  # past the limit after the first
    assert sized(limit=-1) == 0


def test_size_helpers_are_called_through_their_globals(sized, monkeypatch):
    monkeypatch.setattr(rd, "_sampled_size", lambda seq, depth: 1000 + len(seq))
    assert sized([1, 2, 3]) == 1003
    monkeypatch.setattr(rd, "_obj_size", lambda obj, depth: 7)
    assert sized(b"x", b"y") == 14


def test_sampled_size_directly():
    assert rd._sampled_size([b"ab", b"cd"], 0) == 4
    assert rd._sampled_size((b"ab", b"cd"), 0) == 4  # any sequence that slices
    assert rd._sampled_size([], 0) == 0


# ---- the unpicklable-type scan ----

@pytest.fixture
def fresh_types(monkeypatch):
    monkeypatch.setattr(rd, "_UNPICKLABLE_TYPES", None)


def test_unpicklable_types_built_once(fresh_types):
    types = rd._unpicklable_types()
    import sqlite3
    assert types == (io.IOBase, socket.socket, sqlite3.Connection,
                     type(threading.Lock()), type(threading.RLock()))
    assert rd._UNPICKLABLE_TYPES is types
    assert rd._unpicklable_types() is types


def test_unpicklable_types_without_sqlite3(fresh_types, monkeypatch, monitor):
    monkeypatch.setitem(sys.modules, "sqlite3", None)
    assert rd._unpicklable_types() == (io.IOBase, socket.socket, type(threading.Lock()),
                                       type(threading.RLock()))
    with socket.socket() as sock:
        assert monitor._fast_unpicklable(len, (sock,), {}) == "arg"


def test_an_empty_type_tuple_finds_nothing(monkeypatch, monitor):
    monkeypatch.setattr(rd, "_UNPICKLABLE_TYPES", ())
    assert monitor._fast_unpicklable(len, (threading.Lock(),), {}) is None
    assert rd._unpicklable_types() == ()  # never rebuilt


def closing_over(value):
    def inner():
        return value
    return inner


def empty_cell():
    def inner():
        return later
    return inner
    later = None  # never runs: the cell stays empty


@pytest.mark.parametrize(
    "func, args, kwargs, expected",
    [
        (len, (), {}, None),
        (closing_over(1), (1,), {}, None),
        (closing_over(threading.Lock()), (threading.Lock(),), {}, "closure"),  # closure first
        (closing_over(threading.RLock()), (), {}, "closure"),
        (empty_cell(), (), {}, None),  # an empty cell is skipped
        (len, (1,), {"sock": "socket"}, "arg"),
        (len, ([threading.Lock()],), {}, None),  # only top-level values
        (len, (io.BytesIO(),), {}, "arg"),
    ],
)
def test_fast_unpicklable(monitor, func, args, kwargs, expected):
    if kwargs.get("sock") == "socket":
        with socket.socket() as sock:
            assert monitor._fast_unpicklable(func, args, {"sock": sock}) == expected
        return
    assert monitor._fast_unpicklable(func, args, kwargs) == expected


def test_closure_file_found_before_arguments(monitor, tmp_path):
    with open(tmp_path / "f", "w") as handle, socket.socket() as sock:
        assert monitor._fast_unpicklable(closing_over(handle), (sock,), {}) == "closure"


# ---- the picklability trial ----

class Opaque:
    pass


def other_opaque():
    class Opaque:
        def __reduce__(self):
            raise TypeError("not this one")
    return Opaque()


def test_trial_cached_by_type_signature(monitor):
    assert monitor._picklable(([1.0, 2.0], "s"), {"k": 1.5, "a": 1}) is True
    assert monitor._pickle_cache == {("list", "str", ("a", "int"), ("k", "float")): True}
    # Same type names: the cached verdict, without serialising the lock.
    assert monitor._picklable(([threading.Lock()], "t"), {"a": 2, "k": 0.0}) is True
    assert monitor._picklable((threading.Lock(),), {}) is False
    assert monitor._pickle_cache[("lock",)] is False


def test_classes_of_one_name_share_a_verdict(monitor):
    assert monitor._picklable((Opaque(),), {}) is True
    assert monitor._picklable((other_opaque(),), {}) is True


def test_no_arguments_pickle(monitor):
    assert monitor._picklable((), {}) is True
    assert monitor._pickle_cache == {(): True}


def test_without_cloudpickle_every_trial_fails(monitor, monkeypatch):
    monkeypatch.setitem(sys.modules, "cloudpickle", None)
    assert monitor._picklable((1,), {}) is False
    monkeypatch.delitem(sys.modules, "cloudpickle")
    assert monitor._picklable((1,), {}) is False  # the cached verdict holds


def test_interrupt_during_trial_propagates_uncached(monitor):
    class Interrupting:
        def __reduce__(self):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        monitor._picklable((Interrupting(),), {})
    assert monitor._pickle_cache == {}


def test_the_programs_alarm_during_the_trial_is_the_programs_and_no_verdict(monitor):
    class Ringing:
        def __reduce__(self):
            signal.raise_signal(signal.SIGALRM)
            return Ringing, ()

    with program_alarm(Overdue) as raised:
        with pytest.raises(Overdue) as caught:
            monitor._picklable((Ringing(),), {})
    assert raised == [caught.value] and monitor._pickle_cache == {}

"""The pickled payload an upload sends: cloudpickle.dump into it gives the
bytes of cloudpickle.dumps, large buffers are kept by reference, small
writes joined, and nothing more is written once it is being read."""

import array
import io
import pickle
import sys

import cloudpickle
import numpy as np
import pytest

from stowage_support import offloader, pickled_payload_type

Payload = pickled_payload_type()
BIG = 1 << 20


def scaled(x):
    return x * 2


VALUES = {
    "small int": 7,
    "small bytes": b"abc",
    "bytes at the frame size": b"f" * (64 << 10),
    "large bytes": bytes(range(256)) * 4096,
    "large bytearray": bytearray(b"b" * BIG),
    "large str": "s\u00e9" * BIG,
    "array C order": np.arange(BIG, dtype=np.float64),
    "array F order": np.asfortranarray(np.arange(BIG, dtype=np.int32).reshape(1024, 1024)),
    "array strided": np.arange(BIG, dtype=np.float32)[::3],
    "array of objects": np.array([1, "x", None] * 1000, dtype=object),
    "empty array": np.zeros(0),
    "nested": {"a": [np.ones(70000), b"x" * 70000, {"c": (1, 2.5, "z" * 70000)}],
               "f": scaled},
    "many small frames": [str(i) * 50 for i in range(20000)],
    "function by value": lambda y: y + 1,
}


@pytest.mark.parametrize("value", VALUES.values(), ids=VALUES.keys())
def test_the_bytes_of_dumps(value):
    payload = Payload()
    cloudpickle.dump(value, payload)
    expected = cloudpickle.dumps(value)
    assert len(payload) == len(expected)
    assert bytes(payload) == expected


@pytest.mark.parametrize("value", [VALUES["array C order"], VALUES["nested"], b"v" * 100],
                         ids=["array", "nested", "small"])
def test_upload_paths_put_in_place_receive_the_bytes_of_dumps(value):
    off = offloader(type("Service", (), {"url": "http://store.invalid"}))
    seen = []
    off._upload_multipart_to_r2 = off._upload_direct_to_r2 = \
        lambda serialized, size, *rest: seen.append((serialized, size))
    off._upload_legacy = lambda serialized, size, *rest: "key"
    assert off._upload(value) == "key"
    ((serialized, size),) = seen[:1]
    assert type(serialized) is bytes and size == len(serialized)
    assert serialized == cloudpickle.dumps(value)


# writes -> whether the payload keeps the written object
WRITES = [
    (b"k" * (64 << 10), True),            # bytes from the frame size on: kept
    (b"s" * ((64 << 10) - 1), False),     # below it: copied and joined
    (bytearray(b"a" * BIG), False),       # a program may resize it: copied
    (memoryview(b"m" * BIG), False),
    (array.array("d", range(1 << 17)), False),
    (pickle.PickleBuffer(np.arange(BIG, dtype=np.uint8)), True),  # an array's reducer
    (pickle.PickleBuffer(b"p" * BIG), True),
    (pickle.PickleBuffer(bytearray(b"q" * BIG)), False),          # see the test below
]


@pytest.mark.parametrize(("data", "kept"), WRITES,
                         ids=["bytes", "small bytes", "bytearray", "memoryview", "array",
                              "buffer of an ndarray", "buffer of bytes", "buffer of a bytearray"])
def test_large_bytes_are_kept_by_reference_and_the_rest_copied(data, kept):
    before = sys.getrefcount(data)
    payload = Payload()
    assert payload.write(data) == memoryview(data).nbytes
    assert (sys.getrefcount(data) > before) is kept
    if isinstance(data, bytearray):
        data.extend(b"!")  # no buffer of it is held
        del data[-1:]
    assert bytes(payload) == memoryview(data).tobytes()
    del payload
    assert sys.getrefcount(data) == before


class Blob:
    """Hands its bytearray to the pickler as a PickleBuffer, no copy made."""

    def __init__(self, data):
        self.data = data

    def __reduce_ex__(self, protocol):
        return Blob, (pickle.PickleBuffer(self.data),)


# the owner of a PickleBuffer's bytes that a program may resize
RESIZABLE = {
    "bytearray": lambda: bytearray(b"a" * BIG),
    "array": lambda: array.array("d", range(1 << 17)),
}


@pytest.mark.parametrize("make", RESIZABLE.values(), ids=RESIZABLE.keys())
@pytest.mark.parametrize("through_view", [False, True], ids=["itself", "memoryview"])
def test_a_pickle_buffer_over_a_resizable_owner_is_copied(make, through_view):
    owner = make()
    view = memoryview(owner) if through_view else owner
    expected = memoryview(owner).tobytes()
    buffer = pickle.PickleBuffer(view)
    payload = Payload()
    payload.write(buffer)
    buffer.release()
    if through_view:
        view.release()
    owner.extend(owner[:1])  # the program's own resize, the payload still there
    assert bytes(payload) == expected


@pytest.mark.parametrize("through_view", [False, True], ids=["itself", "memoryview"])
def test_a_pickle_buffer_over_a_bytes_io_buffer_is_copied(through_view):
    owner = io.BytesIO(bytes(range(256)) * (BIG // 256))
    expected = owner.getvalue()
    views = [owner.getbuffer()]
    if through_view:
        views.append(memoryview(views[0]))
    buffer = pickle.PickleBuffer(views[-1])
    payload = Payload()
    payload.write(buffer)
    buffer.release()
    for view in reversed(views):
        view.release()
    owner.seek(0, 2)
    owner.write(b"more")  # the program's own resize, the payload still there
    assert bytes(payload) == expected


def test_an_object_pickled_from_its_bytearray_leaves_it_resizable():
    blob = Blob(bytearray(b"b" * BIG))
    expected = cloudpickle.dumps(blob)
    payload = Payload()
    cloudpickle.dump(blob, payload)
    blob.data.extend(b"more")
    assert bytes(payload) == expected


def test_a_mix_of_writes_joins_in_order():
    pieces = [b"a", b"b" * 70000, bytearray(b"c" * 10), b"", memoryview(b"d" * 3),
              b"e" * (64 << 10), b"f"]
    payload = Payload()
    for piece in pieces:
        payload.write(piece)
    assert bytes(payload) == b"".join(bytes(p) for p in pieces)
    assert len(payload) == sum(len(p) for p in pieces)


def test_what_cannot_be_written():
    payload = Payload()
    with pytest.raises(TypeError):
        payload.write("text")
    with pytest.raises(BufferError):
        payload.write(memoryview(np.arange(100.0))[::2])
    with pytest.raises(TypeError):
        Payload(b"initial")
    assert len(payload) == 0 and bytes(payload) == b""


def test_a_payload_being_read_takes_no_more_writes():
    payload = Payload()
    payload.write(b"x" * BIG)
    bytes(payload)
    with pytest.raises(ValueError, match="no more writes"):
        payload.write(b"y")
    assert len(payload) == BIG

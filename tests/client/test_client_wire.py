"""The worker channel's messages: arrays whose bytes travel out of band
arrive as new arrays that own their memory, with their dtype, shape, layout
and writeable flag; other buffers arrive whole; a message that cannot be
loaded leaves the channel ready for the next."""

import io
import pickle

import numpy as np
import pytest

from ostrel._client import wire
from ostrel.client import SerializationError


def frozen(array):
    array.flags.writeable = False
    return array


def flags(array):
    return (array.dtype, array.shape, array.strides, array.flags.writeable)


# Arrays numpy sends out of band: each arrives owning its memory, laid out
# as it was.
OUT_OF_BAND = [
    np.arange(600.0),
    np.asfortranarray(np.arange(1200.0).reshape(30, 40)),
    np.arange(2400.0).reshape(20, 30, 4).transpose(1, 0, 2).copy(order="K"),  # axes permuted
    frozen(np.arange(500)),
    np.zeros(400, dtype=[("a", "<i4"), ("b", ">f8")]),
    np.arange(300, dtype=">i8"),
    np.zeros((0, 3)),
    np.ones(7000, dtype=bool),
]


@pytest.mark.parametrize("array", OUT_OF_BAND, ids=lambda a: f"{a.dtype.str}{a.shape}")
def test_an_array_sent_out_of_band_arrives_owning_its_memory(array):
    message = wire.dumps({"x": array})
    assert message.buffers, "numpy did not send it out of band"
    arrived = wire.loaded(message)["x"]
    assert arrived.base is None and arrived.flags.owndata and flags(arrived) == flags(array)
    assert np.array_equal(arrived, array)


# Arrays numpy pickles in band (their elements, a layout it cannot send as
# it lies, a dtype that exports no buffer) arrive as numpy loads them.
IN_BAND = [
    np.arange(6.0),  # smaller than its own passage is worth
    np.array(2.5),
    np.array([1, "a", None], dtype=object),
    np.arange(10.0)[::3],
    np.array(["2020-01-01"] * 3, dtype="M8[D]"),
    np.ma.masked_array(np.arange(3.0), mask=[0, 1, 0]),
]


@pytest.mark.parametrize("array", IN_BAND, ids=lambda a: f"{type(a).__name__}{a.dtype.str}")
def test_an_array_pickled_in_band_arrives_as_numpy_loads_it(array):
    arrived = wire.loaded(wire.dumps([array]))[0]
    assert type(arrived) is type(array) and arrived.dtype == array.dtype
    assert np.ma.allequal(arrived, array) if np.ma.isMaskedArray(array) else \
        arrived.tolist() == array.tolist()


class Blob:
    """A value that pickles its bytes out of band with a loader of its own,
    which keeps the buffer and reads it only later."""

    def __init__(self, data):
        self.data = data

    def __reduce_ex__(self, protocol):
        return Blob, (pickle.PickleBuffer(self.data),)

    def read(self):
        return bytes(self.data)


def test_other_out_of_band_buffers_arrive_whole_between_arrays():
    sent = [np.arange(300.0), Blob(bytearray(b"first" * 300)), np.arange(400.0),
            Blob(b"second" * 300), np.arange(500.0)]
    arrived = wire.loaded(wire.dumps(sent))
    assert [a.tolist() for a in arrived[0::2]] == [a.tolist() for a in sent[0::2]]
    assert [b.read() for b in arrived[1::2]] == [b"first" * 300, b"second" * 300]
    assert all(a.flags.owndata for a in arrived[0::2])
    assert memoryview(arrived[3].data).readonly and not memoryview(arrived[1].data).readonly


class Refused:
    def __reduce__(self):
        return _refuse, ()


def _refuse():
    raise ValueError("this one does not load")


def test_a_message_that_cannot_be_loaded_leaves_the_channel_at_the_next():
    stream = io.BytesIO()
    for obj in ([np.arange(300.0), Refused(), np.arange(400.0)], [np.arange(200.0)]):
        for part in wire.dumps(obj).parts():
            stream.write(part)
    stream.seek(0)

    def read_into(view):
        assert stream.readinto(view) == len(view)

    with pytest.raises(wire.Unloadable, match="this one does not load") as raised:
        wire.receive(read_into)
    assert isinstance(raised.value.__cause__, ValueError)
    assert wire.receive(read_into)[0].tolist() == list(np.arange(200.0))
    assert stream.read() == b""


def echo(*values):
    return [(value.flags.owndata, value.base is None) for value in values], values


def test_arrays_own_their_memory_in_the_worker_and_back(client):
    # More buffers than one write of the channel takes, both ways.
    sent = [np.full(200, float(i)) for i in range(700)] + [np.asfortranarray(np.ones((20, 30)))]
    seen, back = client.run(echo, *sent)
    assert seen == [(True, True)] * len(sent)
    assert all(b.flags.owndata and b.base is None and flags(b) == flags(s)
               and np.array_equal(b, s) for b, s in zip(back, sent))


def test_a_result_that_cannot_be_loaded_here_fails_the_call_alone(client):
    with pytest.raises(SerializationError, match="cannot be loaded: ValueError: this one"):
        client.run(lambda: [np.arange(3.0), Refused()])
    assert client.run(echo, np.arange(2.0))[1][0].tolist() == [0.0, 1.0]

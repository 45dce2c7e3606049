"""The messages of the worker's channel: a call or a reply, pickled by
cloudpickle (protocol 5) with its buffers of 1 KiB or more out of band.

A message is a header (the pickle's length and each buffer's, with whether
it is read-only), the pickle, and the buffers, each sent from where it
lies: no copy of an argument's data is made to send it. The receiver reads
the pickle, then loads it while the buffers arrive: a numpy array's bytes
go straight into a new array of its dtype, shape and layout that owns them
(as the program's own arrays do: it can be resized, and shows no base),
any other buffer into a bytearray of its own. Small buffers are read a
large piece of the channel at a time.

This text also runs, as it stands, at the head of the worker's program,
which has no `ostrel`: it needs the standard library, cloudpickle, and
numpy only where a message holds arrays.
"""

import functools
import io
import pickle
import socket
import struct

_HEAD = struct.Struct(">QQ")  # the pickle's length, the number of buffers
_SIZE = struct.Struct(">Q")  # a buffer's length; its top bit says read-only
_READ_ONLY = 1 << 63
# A buffer smaller than this goes in the pickle: its own passage would cost
# more than copying it.
_IN_BAND_BELOW = 1024
# Buffers read from the channel at once, at most: a small one is copied out
# of them; one of at least _DIRECT bytes is read straight into its place.
_AHEAD, _DIRECT = 1 << 20, 64 << 10
# The most parts one write of the channel takes (the platform's limit,
# IOV_MAX, is 1024 on Linux).
_PARTS_PER_WRITE = 512


class Message:
    """A pickle and its out-of-band buffers (1-D byte memoryviews)."""

    __slots__ = ("pickled", "buffers")

    def __init__(self, pickled, buffers):
        self.pickled, self.buffers = pickled, buffers

    @property
    def nbytes(self):
        """What the message carries: its pickle and its buffers."""
        return len(self.pickled) + sum(buffer.nbytes for buffer in self.buffers)

    def parts(self):
        """The message as it is sent: its header, its pickle, its buffers."""
        head = _HEAD.pack(len(self.pickled), len(self.buffers))
        if not self.buffers:
            return [head, self.pickled]
        sizes = b"".join([_SIZE.pack(buffer.nbytes | (_READ_ONLY if buffer.readonly else 0))
                          for buffer in self.buffers])
        return [head + sizes, self.pickled, *self.buffers]


def _raw(buffer):
    """The bytes of an out-of-band buffer as they lie; a buffer that is not
    contiguous (only a program's own reducer makes one) is copied."""
    try:
        return buffer.raw()
    except BufferError:
        with memoryview(buffer) as view:
            data = view.tobytes()
            return memoryview(data if view.readonly else bytearray(data))


def dumps(obj, dumps=None):
    """The message of `obj`; `dumps` is cloudpickle's (the caller's may be
    given)."""
    if dumps is None:
        import cloudpickle  # type: ignore[import-untyped]  # ships no types
        dumps = cloudpickle.dumps
    buffers = []

    def out_of_band(buffer):
        with memoryview(buffer) as view:
            if 0 < view.nbytes < _IN_BAND_BELOW:
                return True
        buffers.append(_raw(buffer))
        return False

    pickled = dumps(obj, protocol=5, buffer_callback=out_of_band)
    return Message(pickled, buffers)


def send(channel, message, writable=None):
    """Sends `message` through the socket `channel`, each part from where it
    lies; a small message in one write, so that the other side wakes once.
    A peer gone is an error here (BrokenPipeError, ConnectionResetError),
    never a SIGPIPE, whatever the program made of that signal. On a
    non-blocking channel, `writable()` waits until it takes more."""
    views = [memoryview(part).cast("B") for part in message.parts()]
    while views:
        try:
            sent = channel.sendmsg(views[:_PARTS_PER_WRITE], (), socket.MSG_NOSIGNAL)
        except BlockingIOError:
            writable()
            continue
        while views and sent >= len(views[0]):
            sent -= len(views.pop(0))
        if views:
            views[0] = views[0][sent:]


def fill(channel, view, readable=None):
    """Fills the byte memoryview `view` from the socket `channel`, straight
    into the object that holds it; EOFError where the channel ends first.
    On a non-blocking channel, `readable()` waits until it has more."""
    while view:
        try:
            got = channel.recv_into(view)
        except BlockingIOError:
            readable()
            continue
        if not got:
            raise EOFError("the channel ended")
        view = view[got:]


class Unloadable(Exception):
    """A message that arrived whole but could not be loaded; its cause is
    the loader's error. The channel is ready for the next message."""


class _Arriving:
    """One buffer of a message being loaded, read from the channel in its
    turn: into the array numpy's loader makes of it (see
    _Incoming.frombuffer), or into a bytearray as soon as anything else
    uses it or a later buffer is wanted."""

    __slots__ = ("incoming", "index", "size", "read_only", "data", "probed")

    def __init__(self, incoming, index, size, read_only):
        self.incoming, self.index, self.size, self.read_only = incoming, index, size, read_only
        self.data, self.probed = None, False

    def __buffer__(self, flags):
        if self.read_only and not self.probed:
            # pickle's loader looks whether a read-only buffer it has just
            # taken is read-only already (it then keeps it as it is); that
            # look comes first, before any reader of the buffer's bytes.
            self.probed = True
            return memoryview(b"")
        self.incoming.reach(self.index + 1)
        view = memoryview(self.data)
        return view.toreadonly() if self.read_only else view

    def __release_buffer__(self, view):
        view.release()


class _Incoming:
    """The buffers of one message, read in their order by `read_into(view)`,
    which fills a writable byte memoryview from the channel."""

    def __init__(self, sizes, read_into):
        self._read_into, self.next, self.failed = read_into, 0, None
        self.buffers = [_Arriving(self, index, size & ~_READ_ONLY, bool(size & _READ_ONLY))
                        for index, size in enumerate(sizes)]
        # Bytes of the buffers still in the channel, and those read ahead.
        self.left, self.ahead = sum(buffer.size for buffer in self.buffers), memoryview(b"")

    def read_into(self, view):
        """Fills `view` with the next bytes of the buffers: from what was
        read ahead, then from the channel, a small part a large read ahead
        at a time (never past the message's end). Once the channel failed,
        raises that failure again (a loader may have swallowed it)."""
        if self.failed is not None:
            raise self.failed
        try:
            taken = min(len(view), len(self.ahead))
            view[:taken] = self.ahead[:taken]
            self.ahead, view = self.ahead[taken:], view[taken:]
            if len(view) >= _DIRECT:
                self._read_into(view)
                self.left -= len(view)
            elif view:
                ahead = memoryview(bytearray(min(_AHEAD, self.left)))
                self._read_into(ahead)
                self.left -= len(ahead)
                view[:] = ahead[:len(view)]
                self.ahead = ahead[len(view):]
        except BaseException as exc:
            self.failed = exc
            raise

    def reach(self, end):
        """Reads every buffer before `end` that is not read yet, each into a
        bytearray of its own."""
        while self.next < end:
            buffer = self.buffers[self.next]
            buffer.data = bytearray(buffer.size)
            if buffer.size:
                self.read_into(memoryview(buffer.data))
            self.next += 1

    def frombuffer(self, original, buf, dtype, shape, order, *axis_order):
        """numpy's `_frombuffer` (`original`) for a buffer of this message
        not read yet: a new array laid out as the pickled one, which owns
        its memory, its bytes read straight into it."""
        if type(buf) is not _Arriving or buf.incoming is not self or buf.index < self.next:
            return original(buf, dtype, shape, order, *axis_order)
        import numpy
        if order == "K" and axis_order and axis_order[0] is not None:
            # The pickled array's memory is a C-ordered array of `shape`,
            # shown transposed: one laid out alike, and that array of it.
            (axes,) = axis_order
            made = numpy.empty_like(numpy.empty(shape, dtype).transpose(axes), order="K")
            memory = made.transpose(numpy.argsort(axes))
        else:
            made = numpy.empty(shape, dtype, order="F" if order == "F" else "C")
            memory = made.T if order == "F" else made
        if not memory.flags.c_contiguous or memory.nbytes != buf.size:
            return original(buf, dtype, shape, order, *axis_order)
        self.reach(buf.index)  # those before it that no loader took yet
        if buf.size:
            self.read_into(memoryview(memory.reshape(-1).view(numpy.uint8)))
        self.next, buf.data = buf.index + 1, made
        if buf.read_only:
            made.flags.writeable = False
        return made


class _Loader(pickle.Unpickler):
    """pickle's loader, with numpy's `_frombuffer` (under the names numpy 2
    and numpy 1 pickle it by) receiving an array's bytes into the array."""

    def __init__(self, file, incoming):
        super().__init__(file, buffers=incoming.buffers)
        self._incoming = incoming

    def find_class(self, module, name):
        found = super().find_class(module, name)
        if name == "_frombuffer" and module in ("numpy._core.numeric", "numpy.core.numeric"):
            return functools.partial(self._incoming.frombuffer, found)
        return found


def loads(pickled, sizes, read_into):
    """The object of a message whose pickle is `pickled` and whose buffers,
    of `sizes` (as sent), `read_into` reads. A message that cannot be
    loaded raises `Unloadable` once all of it is read; a failure of the
    channel, or an interrupt, leaves it in the middle of the message."""
    if not sizes:  # nothing out of band: pickle's own loader, with nothing between
        try:
            return pickle.loads(pickled)
        except Exception as exc:
            raise Unloadable(f"{type(exc).__name__}: {exc}") from exc
    incoming = _Incoming(sizes, read_into)
    try:
        value = _Loader(io.BytesIO(pickled), incoming).load()
    except Exception as exc:
        if incoming.failed is not None:
            raise incoming.failed  # the channel's, whatever the loader made of it
        incoming.reach(len(incoming.buffers))
        raise Unloadable(f"{type(exc).__name__}: {exc}") from exc
    incoming.reach(len(incoming.buffers))
    return value


def receive(read_into):
    """The object of the next message that `read_into(view)` reads from the
    channel (see loads)."""
    head = bytearray(_HEAD.size)
    read_into(memoryview(head))
    length, count = _HEAD.unpack(head)
    sizes = []
    if count:
        table = bytearray(_SIZE.size * count)
        read_into(memoryview(table))
        sizes = [size for (size,) in _SIZE.iter_unpack(table)]
    pickled = bytearray(length)
    read_into(memoryview(pickled))
    return loads(pickled, sizes, read_into)


def loaded(message):
    """The object of a message held here, as a receiver loads it."""
    stream = io.BytesIO()
    for part in message.parts():
        stream.write(part)
    stream.seek(0)

    def read_into(view):
        if stream.readinto(view) != len(view):
            raise EOFError("the message ended early")

    return receive(read_into)

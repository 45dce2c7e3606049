"""The relays of the worker's standard output and error to the caller's
`sys.stdout` and `sys.stderr`."""

import codecs
import fcntl
import os
import select
import struct
import sys
import termios

_INT = struct.Struct("i")


class _Relay:
    """What the worker writes on one of its standard streams, passed on to
    the caller's stream of the same name (`sys.stdout` or `sys.stderr`,
    looked up at each write; none while it is None). A stream with a binary
    `buffer` gets the worker's bytes as they are, whatever its encoding,
    after its text layer is flushed so that what the caller wrote before
    stays before. A text-only stream (a `StringIO`) gets them as UTF-8 text,
    bytes that do not decode replaced and a character split across reads
    kept whole; what its encoding cannot hold is replaced. A stream that
    refuses a write loses that output: the call never fails for it. Its pipe
    is in `poller` until its end of file."""

    def __init__(self, fd, name, poller):
        self.fd, self.name, self.open = fd, name, True
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._poller = poller
        os.set_blocking(fd, False)
        poller.register(fd, select.POLLIN)

    def read(self, limit=1 << 16):
        """Relays what one read of at most `limit` bytes gets; returns how
        many bytes that was (0 also at end of file)."""
        try:
            data = os.read(self.fd, limit)
        except BlockingIOError:
            return 0
        if data:
            self._write(data)
        else:
            self.finish()
        return len(data)

    def drain(self):
        """Relays what the pipe holds now and no more: what a thread of the
        worker goes on writing meanwhile waits for the next call."""
        pending = _INT.unpack(fcntl.ioctl(self.fd, termios.FIONREAD, bytes(_INT.size)))[0]
        while pending > 0 and self.open:
            got = self.read(pending)
            if not got:
                break
            pending -= got

    def finish(self):
        """At the worker's end: a character it left unfinished is relayed as
        a replacement character to a text-only stream, as its bytes to a
        buffer."""
        if self.open:
            self.open = False
            self._poller.unregister(self.fd)
            self._write(b"", final=True)

    def _write(self, data, final=False):
        stream = getattr(sys, self.name)
        try:
            buffer = getattr(stream, "buffer", None)
        except Exception:  # a buffer that cannot be had: the stream takes text
            buffer = None
        try:
            if buffer is not None:
                # The start of a character an earlier text write left undecoded.
                data = self._decoder.getstate()[0] + data
                self._decoder.reset()
                if data:
                    _flush(stream)
                    buffer.write(data)
                    _flush(buffer)
                return
            text = self._decoder.decode(data, final)
            if text and stream is not None:
                _write_text(stream, text)
                _flush(stream)  # print needs no more than write
        except Exception:  # a closed or detached stream: the output is lost, not the call
            pass


def _flush(stream):
    flush = getattr(stream, "flush", None)
    if flush is not None:
        flush()


def _write_text(stream, text):
    """`stream.write(text)`; what the stream's encoding cannot hold is
    written as "?", as print does under errors="replace"."""
    try:
        stream.write(text)
    except UnicodeEncodeError:
        encoding = getattr(stream, "encoding", None) or "ascii"
        try:
            codecs.lookup(encoding)
        except (LookupError, TypeError):
            encoding = "ascii"
        stream.write(text.encode(encoding, "replace").decode(encoding))

# ---- the call's output -------------------------------------------------

class _Streams:
    """The call's output, recorded in order with its log records and
    warnings instead of being written: the caller writes it once the
    outcome is known. Text is encoded with the caller's stream's encoding
    and error handler first, so that what a local run could not write fails
    here as it would there."""

    # The standard streams a call may write to, by their names in sys.
    NAMES = ("stdout", "stderr", "__stdout__", "__stderr__")

    def __init__(self, events, settings):
        self.events = events
        self.settings = settings

    def streams(self):
        """A recorder per standard stream, in the order of NAMES. Where the
        caller's sys.__stdout__ is its sys.stdout (settings name the one
        that stands for it), the call gets one recorder for both, as a local
        run has one stream. A stream the caller has not (its descriptor was
        closed when it started) the call has not either: print(file=None)
        writes to sys.stdout there as here."""
        made = {}
        for name in self.NAMES:
            setting = self.settings.get(name)
            if isinstance(setting, str) and setting in made:
                made[name] = made[setting]
                continue
            if setting is None and name in self.settings:
                made[name] = None
                continue
            encoding, errors, tty, buffered = setting or (None, None, False, True)
            made[name] = _Recorder(self.events, name, encoding, errors, tty, buffered,
                                   getattr(sys, name))
        return tuple(made[name] for name in self.NAMES)


def _record(events, kind, stream, data):
    """Adds written text or bytes to the events: to the last event while it
    holds what the same stream's same layer was last given (and not
    flushed since), else as a new one."""
    last = events[-1] if events else None
    if last is not None and last[0] == kind and last[1] == stream:
        last[2].append(data)
    else:
        events.append((kind, stream, [data]))


class _ByteRecorder(io.RawIOBase):
    def __init__(self, events, stream):
        self._events, self._stream = events, stream

    def writable(self):
        return True

    def write(self, data):
        data = bytes(data)
        _record(self._events, "bytes", self._stream, data)
        return len(data)

    def flush(self):
        if not self.closed:
            self._events.append(("flush", self._stream, "bytes"))


class _Recorder(io.TextIOBase):
    def __init__(self, events, stream, encoding, errors, tty, buffered, original):
        self._events, self._stream, self._tty, self._original = events, stream, tty, original
        self._encoding, self._errors, self._buffered = encoding, errors, buffered

    @property
    def buffer(self):  # made when first asked for: few calls write bytes
        made = self.__dict__.get("_buffer")
        if made is None:
            if not self._buffered:  # the caller's stream has none (a StringIO)
                raise AttributeError(f"{type(self).__name__!r} object has no attribute 'buffer'")
            made = self._buffer = _ByteRecorder(self._events, self._stream)
        return made

    encoding = property(lambda self: self._encoding or "utf-8")
    errors = property(lambda self: self._errors or "strict")

    def writable(self):
        return True

    def isatty(self):
        return self._tty

    def fileno(self):
        return self._original.fileno()

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        if self._encoding is not None:
            text.encode(self._encoding, self._errors or "strict")
        _record(self._events, "text", self._stream, text)
        return len(text)

    def flush(self):
        # Replayed as a flush of the caller's stream: what it holds then
        # goes out at the same point as in a local run (print(flush=True)).
        events = self._events
        if not (events and events[-1] == ("flush", self._stream, "text")):
            events.append(("flush", self._stream, "text"))




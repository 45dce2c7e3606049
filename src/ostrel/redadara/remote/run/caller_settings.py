# ---- the caller's settings ----------------------------------------------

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
        run has one stream."""
        made = {}
        for name in self.NAMES:
            setting = self.settings.get(name)
            if isinstance(setting, str) and setting in made:
                made[name] = made[setting]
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


# What makes the worker's environment the caller's: (the caller's
# environment, {name: value} to set, [names] to delete), worked out once per
# environment the caller sends (see _apply_environment); and the worker's
# own environment as it was before the first call.
_environment_plan = None
_worker_environment = None


def _environment_for(wanted):
    """The environment mapping whose names are of the kind the caller sends:
    bytes where the platform keeps them so (os.environb)."""
    environment = getattr(os, "environb", os.environ)
    if isinstance(next(iter(wanted), b""), str):
        environment = os.environ
    return environment


def _apply_environment(wanted):
    """Makes the worker's environment the caller's for the call, but for the
    worker's own variables; returns what undoes it. The worker's own
    machinery (downloads, TLS) runs between calls with its own."""
    global _environment_plan, _worker_environment
    if wanted is None:
        return None
    environment = _environment_for(wanted)
    if _worker_environment is None:
        _worker_environment = dict(environment)
    plan = _environment_plan
    if plan is None or plan[0] != wanted:
        str_names = environment is os.environ
        own = {n if str_names else os.fsencode(n) for n in WORKER_OWN_VARIABLES}
        sets = {n: v for n, v in wanted.items() if n not in own and environment.get(n) != v}
        deletes = [n for n in environment if n not in wanted and n not in own]
        plan = _environment_plan = (dict(wanted), sets, deletes)
    _, sets, deletes = plan
    before = {name: environment.get(name) for name in (*sets, *deletes)}
    for name, value in sets.items():
        environment[name] = value
    for name in deletes:
        environment.pop(name, None)
    return environment, before


def _restore_environment(applied, touched=()):
    """Undoes _apply_environment, and what the call itself changed (the
    names in `touched`) back to the worker's own."""
    global _environment_plan
    if applied is None:
        return
    environment, before = applied
    for name, value in before.items():
        if value is None:
            environment.pop(name, None)
        elif environment.get(name) != value:
            environment[name] = value
    for name in touched:
        if isinstance(name, str) != (environment is os.environ):
            name = os.fsdecode(name) if environment is os.environ else os.fsencode(name)
        value = _worker_environment.get(name)
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    if touched:
        _environment_plan = None


_last_filters = (None, None)  # (the caller's filters, the worker's) of the last call


def _worker_filters(filters):
    """The caller's filters with every showing action made "always": the
    caller's own filters and registries decide what is shown once it
    replays the warnings; "error" and "ignore" act here as there. A new
    list, made once per list of the caller's."""
    global _last_filters
    theirs, ours = _last_filters
    if theirs is not filters:
        ours = [("always" if f[0] not in ("error", "ignore") else f[0], *f[1:]) for f in filters]
        _last_filters = (filters, ours)
    return list(ours)


def apply_settings(settings):
    """Makes the caller's settings the worker's; returns what undoes the
    environment's. The others are left in place, so that the next call of
    the same caller changes nothing: each call makes only what differs."""
    environment = _apply_environment(settings.get("environ"))
    if settings.get("numpy") is not None:
        import numpy
        err, call, printing = settings["numpy"]
        if numpy.geterr() != err:
            numpy.seterr(**err)
        if numpy.geterrcall() is not call:
            numpy.seterrcall(call)
        if numpy.get_printoptions() != printing:
            numpy.set_printoptions(**printing)
    if settings.get("decimal") is not None:
        import decimal
        decimal.setcontext(settings["decimal"].copy())
    if settings.get("logging") is not None:
        import logging
        root_level, disable, levels = settings["logging"]
        if logging.root.level != root_level:
            logging.root.setLevel(root_level)
        if logging.root.manager.disable != disable:
            logging.disable(disable)
        for name, level in levels.items():
            logger = logging.getLogger(name)
            if logger.level != level:
                logger.setLevel(level)
    return environment


class _Capture:
    """Records the call's output, log records and warnings as events while
    it runs; the process effects go to `_recording` meanwhile."""

    def __init__(self, settings, events, effects):
        self.settings, self.events, self.effects = settings, events, effects

    def __enter__(self):
        global _recording
        import logging
        import warnings
        events = self.events

        def handle(logger, record):
            frames = None if record.stack_info is None else _program_frames(record)
            events.append(("log", _portable_record(record), _module_at(record.pathname,
                                                                        record.lineno),
                           frames, record.created - self.started))

        streams = _Streams(events, self.settings.get("streams") or {})
        self.handle = handle
        self.saved = (*_standard_streams(), logging.Logger.handle, warnings.defaultaction,
                      warnings.formatwarning)
        self.warnings = warnings.catch_warnings(record=True)
        self.warnings.__enter__()
        filters, default = self.settings.get("warnings") or (None, None)
        if filters is not None:
            warnings.filters[:] = _worker_filters(filters)
            warnings.defaultaction = default if default in ("error", "ignore") else "always"
            _filters_mutated(warnings)
        warnings._showwarnmsg_impl = lambda message: events.append(
            ("warning", message, _module_at(message.filename, message.lineno)))
        logging.Logger.handle = handle
        self.streams = streams.streams()
        sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__ = self.streams
        self.filters = (list(warnings.filters), warnings.defaultaction)
        self.shown = (warnings.showwarning, warnings._showwarnmsg_impl, warnings.formatwarning)
        self.changed = []
        _recording = self.effects
        # Log records are timed from here, the call's start, and the caller
        # places them on its own clock from the call's start there.
        self.started = time.time()
        return self

    def __exit__(self, *exc):
        global _recording
        import logging
        import warnings
        _recording = None
        # What the call changed of what is put back here, which a local run
        # would have left changed.
        if (list(warnings.filters), warnings.defaultaction) != self.filters:
            self.changed.append("warning filters")
        if (warnings.showwarning, warnings._showwarnmsg_impl, warnings.formatwarning) != self.shown:
            self.changed.append("how warnings are shown")
        if _standard_streams() != self.streams:
            self.changed.append("sys.stdout or sys.stderr")
        if logging.Logger.handle is not self.handle:
            self.changed.append("logging.Logger.handle")
        (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__, logging.Logger.handle,
         warnings.defaultaction, warnings.formatwarning) = self.saved
        self.warnings.__exit__(*exc)
        return False


def _standard_streams():
    return sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__


def _program_frames(record):
    """The frames of a record's stack_info that are the program's: from the
    frame that logged it (as logging found it) out to the function the run
    called, each as (file, line, function), files of shipped code named by
    their module. The caller puts its own frames above them, up to the call
    site, as a local run's stack would show them. None when the record was
    not logged on the call's own stack (a thread the call started)."""
    frame = sys._getframe(1)
    while frame is not None and not (frame.f_code.co_filename == record.pathname
                                     and frame.f_lineno == record.lineno
                                     and frame.f_code.co_name == record.funcName):
        frame = frame.f_back
    frames = []
    while frame is not None and frame.f_code.co_filename != RUN_FILENAME:
        code = frame.f_code
        frames.append((_shipped(code.co_filename, frame.f_globals.get("__name__")),
                       frame.f_lineno, code.co_name))
        frame = frame.f_back
    if frame is None:
        return None
    frames.reverse()
    return frames


# cloudpickle names the file of code it ships by value "<dynamic-code>": a
# warning, record or traceback of such code names instead the module whose
# globals it ran with, "<dynamic-code:module>", and the caller puts that
# module's file in its place.
DYNAMIC_CODE = "<dynamic-code>"


def _module_at(filename, lineno):
    """The module name of the innermost frame running at `filename`, line
    `lineno`, where that file is shipped code; else None."""
    if filename != DYNAMIC_CODE:
        return None
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code.co_filename == filename and frame.f_lineno == lineno:
            return frame.f_globals.get("__name__")
        frame = frame.f_back
    return None


def _shipped(filename, module):
    return f"<dynamic-code:{module}>" if filename == DYNAMIC_CODE and module else filename


def portable_traceback(exc_info):
    """The exception of a record as it can travel: a TracebackException
    whose frames of shipped code name their module (chained ones too); the
    caller formats it, with the source lines of its own files."""
    import traceback
    te = traceback.TracebackException(*exc_info, lookup_lines=False)
    todo, seen = [(te, exc_info[1])], set()
    while todo:
        part, exc = todo.pop()
        if part is None or exc is None or id(part) in seen:
            continue
        seen.add(id(part))
        for summary, (frame, _) in zip(part.stack, traceback.walk_tb(exc.__traceback__)):
            summary.filename = _shipped(summary.filename, frame.f_globals.get("__name__"))
        todo += [(part.__cause__, exc.__cause__), (part.__context__, exc.__context__)]
    return te


def _portable_record(record):
    """The record as it can travel: its exception as a TracebackException
    (`exc_info` stands for it), arguments that are no plain values merged
    into the message."""
    if record.exc_info:
        record.exc_info = (None, portable_traceback(record.exc_info), None)
    args = record.args
    plain = args is None or all(type(a) in _ATOM_TYPES for a in
                                (args.values() if isinstance(args, dict) else args))
    if not plain or not isinstance(record.msg, str):
        record.msg, record.args = record.getMessage(), None
    return record



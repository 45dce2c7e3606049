# ---- the caller's settings ----------------------------------------------

class _Streams:
    """The call's output, recorded in order with its log records and
    warnings instead of being written: the caller writes it once the
    outcome is known. Text is encoded with the caller's stream's encoding
    and error handler first, so that what a local run could not write fails
    here as it would there."""

    def __init__(self, events, settings):
        self.events = events
        self.settings = settings

    def stream(self, tag, original):
        encoding, errors, tty = self.settings.get(tag) or (None, None, False)
        return _Recorder(self.events, tag, encoding, errors, tty, original)


class _ByteRecorder(io.RawIOBase):
    def __init__(self, events, tag):
        self._events, self._tag = events, tag + " bytes"

    def writable(self):
        return True

    def write(self, data):
        data = bytes(data)
        self._events.append((self._tag, data))
        return len(data)


class _Recorder(io.TextIOBase):
    def __init__(self, events, tag, encoding, errors, tty, original):
        self._events, self._tag, self._tty, self._original = events, tag, tty, original
        self._encoding, self._errors = encoding, errors

    @property
    def buffer(self):  # made when first asked for: few calls write bytes
        made = self.__dict__.get("_buffer")
        if made is None:
            made = self._buffer = _ByteRecorder(self._events, self._tag)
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
        events = self._events
        if events and events[-1][0] == self._tag:
            events[-1][1].append(text)
        else:
            events.append((self._tag, [text]))
        return len(text)

    def flush(self):
        pass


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


def apply_settings(settings, undo):
    """Makes the caller's settings the worker's for the call, each exactly as
    the caller has it (a logger it left at NOTSET is NOTSET here); returns
    what undoes the environment's. `undo` gets, step by step, what puts the
    worker's own back (see undo_settings): no call meets another's."""
    environment = _apply_environment(settings.get("environ"))
    _apply_numpy(settings.get("numpy"), undo)
    loaded = settings.get("loaded")
    sent = settings.get("decimal")
    decimal = sys.modules.get("decimal")
    if sent is not None or (decimal is not None and loaded is not None):
        # A caller without decimal gets a fresh context, as an import there would.
        import decimal
        undo.append((decimal.setcontext, decimal.getcontext()))
        decimal.setcontext(sent.copy() if sent is not None else decimal.Context())
    if settings.get("logging") is not None:
        _apply_logging(settings["logging"], undo)
    argv = settings.get("argv")
    if argv is not None:
        undo.append((_put_argv, sys.argv, getattr(sys, "orig_argv", None)))
        _put_argv(list(argv[0]), list(argv[1]))
    return environment


def undo_settings(undo):
    """Puts back the worker's own settings, last changed first."""
    while undo:
        step, *args = undo.pop()
        try:
            step(*args)
        except Exception:  # the others are still put back
            pass


def _put_argv(argv, orig_argv):
    sys.argv = argv
    if orig_argv is not None:
        sys.orig_argv = orig_argv


_numpy_vars = (None, None)  # (numpy, its context variables) as last found
_numpy_made = (None, None)  # (the caller's numpy settings, the variables' values made of them)


def numpy_context(numpy):
    """numpy's error state and print options as the context variables that
    hold them, where its version keeps them so: each value an object made
    anew at each change, set back whole and cheaply; else None."""
    global _numpy_vars
    known, held = _numpy_vars
    if known is not numpy:
        try:
            held = (numpy._core.umath._extobj_contextvar, numpy._core.arrayprint.format_options)
        except AttributeError:
            held = None
        _numpy_vars = (numpy, held)
    return held


def _apply_numpy(sent, undo):
    global _numpy_made
    numpy = sys.modules.get("numpy")
    if sent is None and numpy is None:
        return
    import numpy
    held = numpy_context(numpy)
    if held is None:
        undo.append((_put_numpy, numpy, numpy.geterr(), numpy.geterrcall(),
                     numpy.get_printoptions()))
    else:
        undo.extend((var.set, var.get()) for var in held)
    if sent is None:
        return
    made_for, values = _numpy_made
    if held is not None and made_for is sent:
        # The same settings as last time (the same pickle): their values again.
        for var, value in zip(held, values):
            var.set(value)
        return
    err, call, printing = sent
    if numpy.geterr() != err:
        numpy.seterr(**err)
    if numpy.geterrcall() is not call:
        numpy.seterrcall(call)
    if numpy.get_printoptions() != printing:
        numpy.set_printoptions(**printing)
    if held is not None:
        _numpy_made = (sent, [var.get() for var in held])


def _put_numpy(numpy, err, call, printing):
    numpy.seterr(**err)
    numpy.seterrcall(call)
    numpy.set_printoptions(**printing)


def _apply_logging(sent, undo):
    """The caller's levels: its root's, logging.disable's, and each logger's,
    NOTSET for every logger of the worker's that it does not name."""
    import logging
    root_level, disable, levels = sent
    root, manager = logging.root, logging.root.manager
    if manager.disable != disable:
        undo.append((logging.disable, manager.disable))
        logging.disable(disable)
    changed = []
    if root.level != root_level:
        changed.append((root, root_level))
    for name, logger in list(manager.loggerDict.items()):
        if getattr(logger, "level", 0) and name not in levels:
            changed.append((logger, 0))
    for name, level in levels.items():
        logger = logging.getLogger(name)
        if logger.level != level:
            changed.append((logger, level))
    for logger, level in changed:
        undo.append((logger.setLevel, logger.level))
        logger.setLevel(level)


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
            events.append(("log", _portable_record(record), _module_at(record.pathname,
                                                                        record.lineno)))

        streams = _Streams(events, self.settings.get("streams") or {})
        self.handle = handle
        self.saved = (sys.stdout, sys.stderr, logging.Logger.handle, warnings.defaultaction,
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
        self.streams = (streams.stream("stdout", sys.stdout), streams.stream("stderr", sys.stderr))
        sys.stdout, sys.stderr = self.streams
        self.filters = (list(warnings.filters), warnings.defaultaction)
        self.shown = (warnings.showwarning, warnings._showwarnmsg_impl, warnings.formatwarning)
        self.changed = []
        _recording = self.effects
        watch_exits()
        return self

    def __exit__(self, *exc):
        global _recording
        import logging
        import warnings
        _recording = None
        unwatch_exits()
        # What the call changed of what is put back here, which a local run
        # would have left changed.
        if (list(warnings.filters), warnings.defaultaction) != self.filters:
            self.changed.append("warning filters")
        if (warnings.showwarning, warnings._showwarnmsg_impl, warnings.formatwarning) != self.shown:
            self.changed.append("how warnings are shown")
        if (sys.stdout, sys.stderr) != self.streams:
            self.changed.append("sys.stdout or sys.stderr")
        if logging.Logger.handle is not self.handle:
            self.changed.append("logging.Logger.handle")
        (sys.stdout, sys.stderr, logging.Logger.handle, warnings.defaultaction,
         warnings.formatwarning) = self.saved
        self.warnings.__exit__(*exc)
        return False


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



# ---- the call's events ---------------------------------------------------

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
        warnings._showwarnmsg_impl = lambda message: events.append(_warning_event(message))
        logging.Logger.handle = handle
        self.streams = streams.streams()
        sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__ = self.streams
        self.filters = (list(warnings.filters), warnings.defaultaction)
        self.shown = (warnings.showwarning, warnings._showwarnmsg_impl, warnings.formatwarning)
        self.changed = []
        _recording = self.effects
        watch_exits()
        # Log records are timed from here, the call's start, and the caller
        # places them on its own clock from the call's start there.
        self.started = time.time()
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


def _warning_event(message):
    """("warning", message, the module of shipped code it points at or None,
    its depth): where the warning points above the function the run called
    (1 its caller, 2 the caller's caller, as `stacklevel` counts; -1 past
    the end of the stack), or 0 inside the call or on another thread. The
    caller shows it at the frame of that depth in its own stack."""
    frame = sys._getframe(1)
    point = (message.filename, message.lineno)
    module, depth = None, 0
    while frame is not None:
        code = frame.f_code
        if depth:
            depth += 1
        elif code is _proven_run.__code__:
            depth = 1
        if (code.co_filename, frame.f_lineno) == point:
            if message.filename == DYNAMIC_CODE:
                module = frame.f_globals.get("__name__")
            break
        frame = frame.f_back
    if frame is None:  # pointed past the end of the stack ("<sys>")
        depth = -1 if depth else 0
    return ("warning", message, module, depth)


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



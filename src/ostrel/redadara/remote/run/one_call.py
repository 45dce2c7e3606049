# ---- the converter of GPU runs ----------------------------------------------

def cpu_copy(torch):
    """The sanitising converter: CUDA tensors come back as CPU tensors,
    torch modules moved to the CPU, containers rebuilt as plain ones. A
    plain list, tuple or dict none of whose members changed is itself: its
    members stay the objects they were (the call's own among them)."""
    path = set()

    def convert(o):
        try:
            if torch is not None and isinstance(o, torch.Tensor) and o.is_cuda:
                return o.detach().cpu()
            if torch is not None and isinstance(o, torch.nn.Module):
                return o.cpu()
        except Exception:
            return o
        if not isinstance(o, (list, tuple, dict)):
            return o
        # The containers being rebuilt: one met again contains itself.
        if id(o) in path:
            raise ValueError("cannot convert a container that contains itself")
        path.add(id(o))
        try:
            if isinstance(o, dict):
                made = {k: convert(v) for k, v in o.items()}
                same = type(o) is dict and all(made[k] is v for k, v in o.items())
            else:
                made = [convert(x) for x in o]
                same = type(o) in (list, tuple) and all(m is x for m, x in zip(made, o))
                made = made if isinstance(o, list) else tuple(made)
            return o if same else made
        finally:
            path.discard(id(o))
    return convert


# ---- one call ----------------------------------------------------------------

def _summary(exc):
    import traceback
    return "".join(traceback.format_exception_only(exc)).rstrip()


def _hygiene():
    """What a call may have changed in the worker that later calls of other
    functions would meet: the directory, sys.path, logging's handlers,
    figures; returns what puts them back."""
    cwd, path = os.getcwd(), list(sys.path)
    logging = sys.modules.get("logging")
    handlers = list(logging.root.handlers) if logging is not None else None
    helpers = sys.modules.get("matplotlib._pylab_helpers")
    figures = set(helpers.Gcf.figs) if helpers is not None else set()

    def restore():
        if os.getcwd() != cwd:
            os.chdir(cwd)
        if sys.path != path:
            sys.path[:] = path
        if handlers is not None and logging.root.handlers != handlers:
            logging.root.handlers[:] = handlers
        now = sys.modules.get("matplotlib._pylab_helpers")
        if now is not None:
            for number in set(now.Gcf.figs) - figures:
                now.Gcf.destroy(number)
    return restore


class _Quiet:
    """The proof's own pickling emits no warning (whatever an object's
    reducer may say): every warning ignored while the worker digests, the
    filters put back after, as catch_warnings would at a fraction of its
    cost."""

    _IGNORE_ALL = ("ignore", None, Warning, None, 0)

    def __enter__(self):
        import warnings
        self.saved = warnings.filters
        warnings.filters = [self._IGNORE_ALL]
        _filters_mutated(warnings)

    def __exit__(self, *exc):
        import warnings
        warnings.filters = self.saved
        _filters_mutated(warnings)


def _filters_mutated(warnings):
    """Tells the warnings machinery that its filters changed: what its
    registries remember as shown is stale then."""
    mutated = getattr(warnings, "_filters_mutated", None)
    if mutated is not None:
        mutated()


def _unpicklable(result, exc):
    """What cannot be sent back, as the client names it."""
    import cloudpickle
    try:
        cloudpickle.dumps(result)
    except Exception as own:
        return f"the result of type {type(result).__name__} cannot be serialised: {own}"
    return f"the call's arguments or output cannot be serialised: {exc}"


def capture(func, args, kwargs, context=None, sanitize=False, arrays=None, own=None):
    """Runs `func(*args, **kwargs)` as the caller would have run it and
    returns the reply (see the module's text); `arrays` is what pickling
    left behind of the caller's arrays (array_states), `own` what the call
    shows of itself (as_the_caller)."""
    _hook()
    settings = _settings(context)
    load_as_caller(settings)
    # tempfile probes its directory with a scratch file the first time it
    # is asked: not while the call runs. The run's own modules are loaded
    # before the process's settings are read: logging registers an exit
    # handler as it is first imported.
    import logging  # noqa: F401
    import tempfile
    tempfile.gettempdir()
    args, kwargs, scratch = named_files(args, kwargs)
    shown = None
    try:
        shown = as_the_caller(func, args, kwargs, own)
        refs = argument_refs(args, kwargs)
        if loaded_over_buffers(refs):
            args = owning_arguments(args, kwargs)
            refs = argument_refs(args, kwargs)
        apply_array_states(refs, arrays)
        digests = _Digests(refs)
        return _proven_run(func, args, kwargs, settings, sanitize, refs, digests, scratch)
    finally:
        if shown is not None:
            shown()
        remove_scratch(scratch)


_last_settings = (None, None)  # (pickle, settings) of the last call


def _settings(context):
    """The caller's settings, which travel pickled: loaded once while the
    same pickle comes again (they are only read, never changed)."""
    global _last_settings
    if not isinstance(context, (bytes, bytearray)):
        return context or {}
    pickled, settings = _last_settings
    if pickled != context:
        settings = pickle.loads(context)
        _last_settings = (bytes(context), settings)
    return settings


def _proven_run(func, args, kwargs, settings, sanitize, refs, digests, scratch=None):
    events, effects, changes = [], [], []
    raised = None
    restore = _hygiene()
    environment, undo, held, now, refused = None, [], None, None, []
    try:
        environment = apply_settings(settings, undo, refused)
        if refused:  # the call would not see the caller's settings
            return ("changed", refused)
        with _Quiet():
            before = _before(args, kwargs, refs, digests)
            reached = reachable_state(func, args, kwargs)
            process = process_state()
        held = settings_state()
        capturing = _Capture(settings, events, effects)
        if scratch is not None:  # the folder of the relative file arguments
            os.chdir(scratch)
        try:
            with capturing:
                result = func(*args, **kwargs)
        except BaseException as exc:  # SystemExit and KeyboardInterrupt too
            raised = exc
        else:
            now = settings_state()
            changes = changed_settings(held, now)
            with _Quiet():
                changes += changed_names(reached, reachable_state(func, args, kwargs))
                changes += changed_names(process, process_state(), appeared=False)
            changes += capturing.changed
    finally:
        if held is not None:
            put_back_settings(held, settings_state() if now is None else now)
        restore()
        undo_settings(undo)
        _restore_environment(environment, [e[1] for e in effects if e[0] == "environment"])
    if raised is not None:
        return ("raised", _summary(raised))
    effects = lasting_effects(effects)
    if changes or effects:
        return ("changed", changes + effects)
    convert = cpu_copy(sys.modules.get("torch")) if sanitize else (lambda o: o)
    # What the reply holds of the state the call reaches, just shown
    # unchanged, goes as its place there.
    reply = _Reply(refs, Places(func, args, kwargs))
    try:
        with _Quiet():
            digests.fresh()
            entries = {key: None if key not in before else
                       _entry(value, before[key], refs, digests, reply, convert)
                       for key, value in argument_keys(args, kwargs)}
        content = (convert(result), [entries[i] for i in range(len(args))],
                   {name: entries[name] for name in kwargs}, _events(events))
        payload, buffers = _pickle_reply(content, reply, func)
    except Exception as exc:
        return ("unpicklable", _unpicklable(result, exc))
    finally:
        reply.refs = reply.by_value = reply.places = reply.arrays = reply.sets = reply.atoms = None
        reply.arrays_sent = reply.owners = reply.pending_owners = reply.array_data = None
    return ("ok", payload, buffers)

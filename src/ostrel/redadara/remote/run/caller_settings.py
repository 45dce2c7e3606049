# ---- the caller's settings ----------------------------------------------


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


def apply_settings(settings, undo, refused=None):
    """Makes the caller's settings the worker's for the call, each exactly as
    the caller has it (a logger it left at NOTSET is NOTSET here); returns
    what undoes the environment's. `undo` gets, step by step, what puts the
    worker's own back (see undo_settings): no call meets another's.
    `refused` gets the settings the worker cannot take as the caller has
    them, its interpreter options among them."""
    refused = [] if refused is None else refused
    _check_options(settings.get("options"), refused)
    environment = _apply_environment(settings.get("environ"))
    _apply_numpy(settings.get("numpy"), undo)
    _apply_limits(settings.get("limits"), undo, refused)
    _apply_libraries(settings.get("libraries"), undo, refused)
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




# ---- the table of process-wide settings -----------------------------------
#
# What a call can set for the whole process besides the state it reaches:
# one table, each row read by its getter before and after the run. A row
# that differs is a failed offload (a local run would have left it set), and
# the worker's own value is put back, so that no later call meets it. A
# library's rows are read only while the library is loaded; one the call
# loaded itself is compared with what a fresh import holds, where that is
# known.


def _row(label, read, put_back=None, *, module=None, fresh=None, changed=None):
    """One setting: `read()` its value, or `read(module)` for a library's
    (the module named `module`, read only while loaded); `put_back(module,
    before, after)` the worker's value back; `fresh(module)` the value of a
    library that a call loaded itself (None: not known); `changed(module,
    before, after)` the names of what differs (else the label)."""
    return label, module, read, put_back, fresh, changed


# The interpreter's own settings first, then the libraries'.
SETTINGS = (
    _row("signal handlers", _handlers, _put_back_handlers, changed=_changed_handlers),
    _row("interval timers", _timers, _put_back_timers),
    _row("exit handlers (atexit)", _exit_handlers, _put_back_exits),
    _row("sys hooks (excepthook, displayhook, unraisablehook, breakpointhook)",
         *_attributes(("excepthook", "displayhook", "unraisablehook", "breakpointhook"))),
    _row("the recursion limit", *_get_set("getrecursionlimit", "setrecursionlimit")),
    _row("the int max str digits", *_get_set("get_int_max_str_digits",
                                               "set_int_max_str_digits")),
    _row("the switch interval", *_get_set("getswitchinterval", "setswitchinterval")),
    _row("the trace function", *_get_set("gettrace", "settrace")),
    _row("the profile function", *_get_set("getprofile", "setprofile")),
    _row("asynchronous generator hooks",
         *_get_set("get_asyncgen_hooks", "set_asyncgen_hooks", spread=True)),
    _row("coroutine origin tracking", *_get_set("get_coroutine_origin_tracking_depth",
                                                "set_coroutine_origin_tracking_depth")),
    _row("dlopen flags", *_get_set("getdlopenflags", "setdlopenflags")),
    _row("sys.dont_write_bytecode", *_attributes(("dont_write_bytecode",))),
    _row("sys.argv", _argv, _put_back_argv),
    _row("the umask", _umask, lambda _, before, after: os.umask(before)),
    _row("the garbage collector (enabled, thresholds, debug, callbacks)", _gc, _put_back_gc),
    _row("the locale", _locale_name,
         lambda _, before, after: _locale.setlocale(_locale.LC_ALL, before)),
    _row("threading's excepthook, trace and profile functions and stack size", _threading,
         _put_back_threading, module="threading"),
    _row("the default socket time-out",
         *_get_set("getdefaulttimeout", "setdefaulttimeout", owner=None), module="_socket",
         fresh=lambda _: None),
    _row("faulthandler", lambda faulthandler: faulthandler.is_enabled(),
         lambda faulthandler, before, after: (faulthandler.enable if before
                                              else faulthandler.disable)(),
         module="faulthandler", fresh=lambda _: False),
    # The caller's context, set for the call, is put back with the caller's
    # other settings; this one for a call whose caller sent none.
    _row("decimal context", _decimal, lambda decimal, before, after:
         decimal.setcontext(decimal.Context(*before)), module="decimal", fresh=_fresh_decimal),
    _row("pandas options", _pandas_options, _put_back_pandas, module="pandas",
         fresh=_fresh_pandas, changed=_changed_pandas),
    _row("matplotlib's rcParams", _rc_values, _put_back_rc, module="matplotlib",
         fresh=_fresh_rc, changed=_changed_rc),
    _row("scikit-learn's config", lambda sklearn: sklearn.get_config(), _put_back_sklearn,
         module="sklearn", fresh=lambda sklearn: dict(sklearn._config._global_config),
         changed=_changed_sklearn),
    _row("torch's global settings (threads, default dtype, grad mode, deterministic "
         "algorithms)", _torch, _put_back_torch, module="torch"),
    _row("scipy.special's error state", lambda special: special.geterr(), _put_back_special,
         module="scipy.special", fresh=_special_defaults, changed=_changed_special),
)


def _readable(read):
    try:
        read()
        return True
    except Exception:  # not in this build of the interpreter
        return False


_ABSENT = object()  # a library's setting while the library is not loaded
# (rows, the interpreter's readers, the libraries' (name, reader)): the
# interpreter's rows that this interpreter can read, read at every call in
# one pass, then the libraries' rows. Made at the first read, in the
# worker: the caller, which loads this text too, reads none of them.
_table = None


def _made():
    global _table
    own = tuple(row for row in SETTINGS if row[1] is None and _readable(row[2]))
    libraries = tuple(row for row in SETTINGS if row[1] is not None)
    _table = (own + libraries, tuple(row[2] for row in own),
              tuple((row[1], row[2]) for row in libraries))
    return _table


def settings_state():
    """The value of each setting, in the order of the table's rows."""
    _, own, libraries = _table or _made()
    state = [read() for read in own]
    modules = sys.modules
    for name, read in libraries:
        module = modules.get(name)
        if module is None:
            state.append(_ABSENT)
            continue
        try:
            state.append(read(module))
        except Exception:  # not in this version of the library
            state.append(_ABSENT)
    return state


def _compared(before, after):
    """(row, module, value before, value after) of each setting read after
    the run that differs from before, or from a fresh import's."""
    try:
        if before == after:
            return
    except Exception:  # a value whose __eq__ cannot say: row by row
        pass
    for row, was, now in zip((_table or _made())[0], before, after):
        if now is _ABSENT or was is now:
            continue
        name, fresh = row[1], row[4]
        module = sys.modules.get(name) if name is not None else None
        if was is _ABSENT:
            if fresh is None or module is None:
                continue
            try:
                was = fresh(module)
            except Exception:
                continue
        if not _same(was, now):
            yield row, module, was, now


def changed_settings(before, after):
    """The names of the settings the run changed."""
    names = []
    for (label, *_, changed), module, was, now in _compared(before, after):
        names += changed(module, was, now) if changed is not None else [label]
    return names


def put_back_settings(before, after):
    """The worker's own value of each setting the run changed, put back
    where it can be (a signal's handler only on the main thread)."""
    for (_, _, _, put_back, _, _), module, was, now in list(_compared(before, after)):
        if put_back is not None:
            try:
                put_back(module, was, now)
            except Exception:  # cannot be undone here: the verdict stands
                pass

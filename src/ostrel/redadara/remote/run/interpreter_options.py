# ---- the interpreter's options ----------------------------------------------
#
# The options an interpreter is started with that change what the same code
# does. A process cannot take others on for one call: a call whose caller
# runs with options other than the worker's stays with the caller.
#
# Compared, as sys.flags shows them (each given as an option or through its
# environment variable alike), with their command-line forms:
# - optimize: asserts, __debug__ and docstrings of what is compiled or
#   imported here;
# - bytes_warning: a BytesWarning, or the error it becomes;
# - dev_mode: asyncio's debug mode, the early checks of encoding and errors
#   arguments, the memory allocators' debug hooks;
# - utf8_mode: the encoding of files, pipes and the locale's preferred one;
# - warn_default_encoding: an EncodingWarning where no encoding is given;
# - ignore_environment: whether the standard library reads variables of
#   the environment, which the call has as the caller's (asyncio's debug
#   mode, SSLKEYLOGFILE, the XML parsers).
# And every -X option sys._xoptions holds, custom ones too (a program may
# read its own there), but those compared as the flags they set, the int max
# str digits (carried as a limit), and those that only make the interpreter
# report on itself or place its bytecode cache.
_FLAG_FORMS = {
    "optimize": lambda value: "-" + "O" * value,
    "bytes_warning": lambda value: "-" + "b" * value,
    "dev_mode": lambda value: "-X dev",
    "utf8_mode": lambda value: "-X utf8",
    "warn_default_encoding": lambda value: "-X warn_default_encoding",
    "ignore_environment": lambda value: "-E",
}
_UNCOMPARED_X = frozenset({
    "utf8", "dev", "warn_default_encoding", "int_max_str_digits",
    "importtime", "showrefcount", "perf", "perf_jit", "presite", "faulthandler",
    "pycache_prefix",
})


def interpreter_options():
    """({flag: value}, {-X option: value}) of this interpreter, as compared."""
    flags = sys.flags
    return ({name: getattr(flags, name, 0) for name in _FLAG_FORMS},
            {name: value for name, value in sys._xoptions.items() if name not in _UNCOMPARED_X})


_own_options = None  # the worker's, read at its first call


def _check_options(sent, refused):
    """The caller's interpreter options (`sent`) against the worker's: each
    that differs goes to `refused`."""
    global _own_options
    if sent is None:
        return
    if _own_options is None:
        _own_options = interpreter_options()
    if sent != _own_options:
        refused.extend(_option_differences(sent, _own_options))


def _option_differences(sent, own):
    (flags, given), (own_flags, own_given) = sent, own
    for name, form in _FLAG_FORMS.items():
        theirs, ours = flags.get(name, 0), own_flags.get(name, 0)
        if theirs != ours:
            yield _difference(theirs and form(theirs), ours and form(ours),
                              f"sys.flags.{name} {theirs}")
    for name in {**given, **own_given}:
        theirs, ours = given.get(name), own_given.get(name)
        if theirs != ours:
            yield _difference(_x_form(name, theirs), _x_form(name, ours))


def _x_form(name, value):
    if value is None:
        return None
    return f"-X {name}" if value is True else f"-X {name}={value}"


def _difference(theirs, ours, shown=None):
    """The text of one option the caller (`theirs`) and the worker (`ours`)
    run with otherwise; None: without it."""
    shown = f" ({shown})" if shown else ""
    if not ours:
        return f"the interpreter option {theirs}{shown}, which the worker runs without"
    if not theirs:
        return f"the interpreter option {ours}, which the worker runs with and the caller " \
               f"without{shown}"
    return f"the interpreter option {theirs}{shown}, where the worker runs with {ours}"

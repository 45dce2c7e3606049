"""What the client's worker process runs: its loop, run as a `-c` program
in a fresh interpreter (`_WORKER`), and the command-line options and
environment variables that give it the program's interpreter options."""

import pathlib
import sys

# The worker's loop: read a call, run it, answer with ("ok", result),
# ("unpicklable", text) or ("raised", (summary, traceback text, the pickled
# exception or None)). Calls and answers are messages of the channel
# (wire.py, whose text comes first in the program). A call's output,
# from Python or from C, is flushed into the worker's standard output and
# error pipes before its answer. End of file on its channel, or a client gone
# when it answers, ends it: it never outlives its client by more than the
# call it is running, and its folder goes with it.
_WORKER = pathlib.Path(__file__).with_name("wire.py").read_text("utf-8") + r'''
import atexit, codecs, os, socket, sys, traceback

if sys.path[:1] == [""]:  # the working directory stays off the path as well
    del sys.path[0]
channel = socket.socket(fileno=int(sys.argv[1]))
channel.set_inheritable(False)  # a call's children never hold it open
folder = sys.argv[2]


def remove_folder():
    # Registered first, so run last: the exit handlers a call left here may
    # still write under the folder, its working directory and TMPDIR.
    # rmtree follows no link out of it.
    import shutil
    shutil.rmtree(folder, ignore_errors=True)


atexit.register(remove_folder)

import cloudpickle

for stream in (sys.stdout, sys.stderr):
    # Under -E or -I, PYTHONIOENCODING is not read: the relays decode UTF-8.
    if codecs.lookup(stream.encoding).name != "utf-8":
        stream.reconfigure(encoding="utf-8", errors=stream.errors)

try:  # what C code prints waits in the C library's buffer
    import ctypes
    flush_c = ctypes.CDLL(None).fflush
except Exception:
    flush_c = None


def flush_output():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:  # closed or replaced by the call
            pass
    if flush_c is not None:
        flush_c(None)


def answer(value):
    try:
        return dumps(("ok", value))
    except Exception as exc:
        text = f"the result of type {type(value).__name__} cannot be serialised: {exc}"
        return dumps(("unpicklable", text))


def raised(exc):
    # The texts travel besides the exception: the client may be unable to
    # rebuild it (its class, or its constructor's arguments).
    summary = "".join(traceback.format_exception_only(exc)).rstrip()
    text = "".join(traceback.format_exception(exc)).rstrip()
    try:
        exc.add_note("remote traceback:\n" + text)
        pickled = cloudpickle.dumps(exc)
    except Exception:
        pickled = None
    return dumps(("raised", (summary, text, pickled)))


def serve():
    while True:
        try:
            call = receive(lambda view: fill(channel, view))
        except (EOFError, ConnectionResetError):  # the client is gone or closing
            return
        except Unloadable as exc:
            reply = raised(exc.__cause__)
        else:
            try:
                fn, args, kwargs = call
                del call
                reply = answer(fn(*args, **kwargs))
            except Exception as exc:
                reply = raised(exc)
        flush_output()
        try:
            send(channel, reply)
        except (BrokenPipeError, ConnectionResetError):  # the client is gone
            return


try:
    serve()
except KeyboardInterrupt:  # sent to the worker alone: it ends as quietly
    pass
channel.close()
'''

# -X options that only make the interpreter report on itself (the worker's
# own imports would fill the program's standard error); the other -X options
# the program was given are the worker's too.
_REPORTING_OPTIONS = frozenset({"importtime", "showrefcount", "perf", "perf_jit", "presite"})


def _interpreter_options():
    """The command-line options that give the worker the program's
    interpreter options, those that change what a call's code does, so that
    `sys.flags` and `sys._xoptions` read alike in a call and in the program
    (with `_agreeing_environment`): the optimisation level (asserts,
    __debug__ and docstrings of what the worker compiles or imports itself),
    bytecode writing, bytes warnings, isolation, the environment, user site
    and working directory read, and each -X option given (utf8, dev,
    int_max_str_digits, cpu_count, faulthandler, ...) but those that report
    on the interpreter.

    Not carried: -W (each call gets the program's warning filters, and the
    worker's own start is not the program's to warn about), -v and -d
    (reports on the interpreter), -S (the worker imports cloudpickle from
    its site-packages; a program under -S has put on its path what it
    imports), and a random hash seed (no program can read its own; a
    PYTHONHASHSEED given is in the worker's environment)."""
    flags = sys.flags
    options = []
    for letter, count in (("O", flags.optimize), ("B", flags.dont_write_bytecode),
                          ("b", flags.bytes_warning)):
        if count:
            options.append("-" + letter * count)
    if flags.isolated:
        options.append("-I")
    else:
        for letter, on in (("E", flags.ignore_environment), ("s", flags.no_user_site),
                           ("P", flags.safe_path)):
            if on:
                options.append("-" + letter)
    for name, value in sys._xoptions.items():
        if name not in _REPORTING_OPTIONS:
            options += ["-X", name if value is True else f"{name}={value}"]
    return options


def _agreeing_environment(env):
    """Makes the variables of `env`, the worker's environment, that set an
    interpreter option agree with the program's options where the worker
    reads them (not under -E): one the program set since it started must not
    add to them. Those that agree are left as they are: a call gets the
    program's environment, and each variable that differs is set and put
    back at every call."""
    flags, given = sys.flags, sys._xoptions
    if flags.ignore_environment:
        return
    # Variables that turn an option on, which the command line also gives
    # the worker where the program has it.
    for name, on, passed in (
            ("PYTHONDONTWRITEBYTECODE", flags.dont_write_bytecode, True),
            ("PYTHONNOUSERSITE", flags.no_user_site, True),
            ("PYTHONSAFEPATH", flags.safe_path, True),
            ("PYTHONDEVMODE", flags.dev_mode, "dev" in given),
            ("PYTHONWARNDEFAULTENCODING", flags.warn_default_encoding,
             "warn_default_encoding" in given)):
        if not on and env.get(name):
            del env[name]
        elif on and not passed and not env.get(name):
            env[name] = "1"
    # Numbers: -O only raises PYTHONOPTIMIZE's; an -X option wins over its
    # variable. UTF-8 mode without either is the locale's, alike here.
    optimize = env.get("PYTHONOPTIMIZE")
    if optimize and (int(optimize) if optimize.isdigit() else 1) > flags.optimize:
        if flags.optimize:
            env["PYTHONOPTIMIZE"] = str(flags.optimize)
        else:
            del env["PYTHONOPTIMIZE"]
    for name, option, value, default in (
            ("PYTHONUTF8", "utf8", flags.utf8_mode, flags.utf8_mode),
            ("PYTHONINTMAXSTRDIGITS", "int_max_str_digits", flags.int_max_str_digits,
             sys.int_info.default_max_str_digits)):
        if option not in given and env.get(name, str(default)) != str(value):
            env[name] = str(value)

# ---- the interpreter's process-wide settings ---------------------------------
#
# What a call can set for the whole process besides the state it reaches,
# read by the getters of the table in settings_table.py: the interpreter's
# own settings here, the libraries' in library_settings.py.

import atexit
import gc
import operator

try:
    import _locale
except ImportError:  # a build without it: the row reads nothing
    _locale = None
import _signal

# The signals a handler can be read for, in number order.
_SIGNALS = tuple(sorted(int(s) for s in _signal.valid_signals()))
_TIMERS = tuple(getattr(_signal, name) for name in ("ITIMER_REAL", "ITIMER_VIRTUAL", "ITIMER_PROF")
                if hasattr(_signal, name))
_IDLE_TIMERS = ((0.0, 0.0),) * len(_TIMERS)
_NO_TIMERS = ((False, 0.0),) * len(_TIMERS)


def _signal_name(number):
    try:
        import signal
        return signal.Signals(number).name
    except (ImportError, ValueError):
        return f"signal {number}"


def _handlers():
    return tuple(map(_signal.getsignal, _SIGNALS))


def _changed_handlers(_, before, after):
    return [f"the handler of {_signal_name(number)}"
            for number, was, now in zip(_SIGNALS, before, after) if was != now]


def _put_back_handlers(_, before, after):
    for number, was, now in zip(_SIGNALS, before, after):
        if was != now and was is not None:  # None: a handler set outside Python
            _signal.signal(number, was)


def _timers():
    """Each interval timer as (running, interval): the time left counts down."""
    timers = tuple(map(_signal.getitimer, _TIMERS))
    if timers == _IDLE_TIMERS:
        return _NO_TIMERS
    return tuple((delay != 0, interval) for delay, interval in timers)


def _put_back_timers(_, before, after):
    for which, was, now in zip(_TIMERS, before, after):
        if was != now and not was[0]:  # a timer the call started: stopped
            _signal.setitimer(which, 0)


def _umask():
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def _gc():
    return gc.isenabled(), gc.get_threshold(), gc.get_debug(), tuple(gc.callbacks)


def _put_back_gc(_, before, after):
    enabled, threshold, debug, callbacks = before
    (gc.enable if enabled else gc.disable)()
    gc.set_threshold(*threshold)
    gc.set_debug(debug)
    gc.callbacks[:] = callbacks


def _locale_name():
    return _locale.setlocale(_locale.LC_ALL, None)


# Exit handlers: registrations made through `atexit.register` while a call
# runs are told apart by who makes them. A library registering its own
# clean-up as it is first imported or used (logging, multiprocessing,
# weakref.finalize) does what it would do in the program too; the call's
# own code registering a handler leaves it in the worker, to run there at
# its exit. The row counts the registrations but those of libraries (the
# interpreter's count keeps a handler unregistered since).
_exits = {"libraries": 0, "program": []}
_register = atexit.register


def _registering(func, *args, **kwargs):
    _register(func, *args, **kwargs)
    if _shipped_code(sys._getframe(1)):
        _exits["program"].append(func)
    else:
        _exits["libraries"] += 1
    return func


def _shipped_code(frame):
    """Whether `frame` runs code that came with the call: its globals are no
    loaded module's."""
    namespace = frame.f_globals
    return getattr(sys.modules.get(namespace.get("__name__")), "__dict__", None) is not namespace


def watch_exits():
    """`atexit.register` notes who registers, while the call runs."""
    _exits["program"] = []
    atexit.register = _registering


def unwatch_exits():
    if atexit.register is _registering:
        atexit.register = _register


def _argv():
    return list(sys.argv), list(getattr(sys, "orig_argv", ()))


def _put_back_argv(_, before, after):
    sys.argv = list(before[0])
    if hasattr(sys, "orig_argv"):
        sys.orig_argv = list(before[1])


def _exit_handlers():
    return atexit._ncallbacks() - _exits["libraries"]


def _put_back_exits(_, before, after):
    for func in _exits["program"]:
        atexit.unregister(func)


def _attributes(names):
    """A row's reader and putter of attributes of sys."""
    getter = operator.attrgetter(*names)
    read = (lambda: (getter(sys),)) if len(names) == 1 else (lambda: getter(sys))

    def put_back(_, before, after):
        for name, was, now in zip(names, before, after):
            if was is not now:
                setattr(sys, name, was)
    return read, put_back


def _get_set(getter, setter, *, spread=False, owner=sys):
    """A row's reader and putter through a getter and a setter of `owner`
    (of its module, for a library's row)."""
    if owner is None:
        def read(module):
            return getattr(module, getter)()
    else:
        read = getattr(owner, getter)

    def put_back(module, before, after):
        put = getattr(module or owner, setter)
        put(*before) if spread else put(before)
    return read, put_back


def _threading(threading):
    return threading.excepthook, threading.gettrace(), threading.getprofile(), \
        threading.stack_size()


def _put_back_threading(threading, before, after):
    excepthook, trace, profile, stack_size = before
    threading.excepthook = excepthook
    threading.settrace(trace)
    threading.setprofile(profile)
    threading.stack_size(stack_size)


def _same(was, now):
    try:
        return was is now or bool(was == now)
    except Exception:  # an __eq__ that cannot say
        return False

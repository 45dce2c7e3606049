# ---- the state a call can reach ----------------------------------------

_FUNCTION, _MODULE = types.FunctionType, types.ModuleType


def _plain(obj, depth=0):
    """Whether `obj` is an atom, or a small tuple, list or dict of plain
    values: its plain pickle then says all of its state."""
    kind = type(obj)
    if kind in _ATOM_TYPES:
        return True
    if kind is dict:
        obj = [*obj, *obj.values()]
    elif kind is not tuple and kind is not list:
        return False
    if depth > 2 or len(obj) > 128:
        return False
    for member in obj:
        if type(member) not in _ATOM_TYPES and not _plain(member, depth + 1):
            return False
    return True


def _plain_snapshot(obj):
    """The state of a plain value as its plain pickle (its digest where that
    is long), at a tenth of a digest's cost; None for any other value."""
    if not _plain(obj):
        return None
    try:
        data = pickle.dumps(obj, 5)
    except Exception:  # a string the codec refuses
        return None
    return data if len(data) <= 4096 else hashlib.sha256(data).digest()


def _by_value_callable(obj):
    return (type(obj) is _FUNCTION or (isinstance(obj, type) and not _builtin_class(obj))) \
        and not by_reference(obj)


def _label(obj):
    return getattr(obj, "__qualname__", None) or getattr(obj, "__name__", "?")


def reachable_state(func, args, kwargs):
    """{(name, id of its owner): digest} of the state the call can reach
    that does not come back: the globals, closure cells, defaults and attributes of `func` and
    of every by-value function and class reached from them (or from the
    arguments' classes), recursively; modules, builtins and objects found
    by reference are not state of the call."""
    state = {}
    queue = [func, *(kind for kind in map(type, (*args, *kwargs.values()))
                     if not _builtin_class(kind))]
    seen, seen_globals = set(), set()
    digests = None
    own = getattr(func, "__globals__", None)

    def add(name, value, owner):
        # Keyed by the owner too: two functions or classes of one name (two
        # lambdas, two closures of one factory) hold apart what they reach.
        nonlocal digests
        if type(value) is _CACHE_TYPE:
            name += " (its functools cache)"
        snapshot = _plain_snapshot(value)
        if snapshot is None:
            digests = digests or _Digest(queue)
            snapshot = digests.digest_or_none(value)
        state[name, id(owner)] = snapshot

    while queue:
        obj = queue.pop()
        if id(obj) in seen or not _by_value_callable(obj):
            continue
        seen.add(id(obj))
        label = _label(obj)
        if isinstance(obj, type):
            queue.extend(obj.__bases__)
            for name, value in list(vars(obj).items()):
                if name in ("__dict__", "__weakref__"):
                    continue
                if type(value) is _FUNCTION:
                    queue.append(value)
                    continue
                add(f"{label}.{name}", value, obj)
            continue
        namespace = obj.__globals__
        if id(namespace) not in seen_globals:
            seen_globals.add(id(namespace))
            # Another module's globals are named with their module's name.
            prefix = "" if namespace is own else f"{namespace.get('__name__')}."
            for name, value in list(namespace.items()):
                kind = type(value)
                if kind is _MODULE:
                    continue
                if (kind is _FUNCTION or isinstance(value, type)) and _by_value_callable(value):
                    queue.append(value)
                elif not (name[:2] == "__" and name[-2:] == "__"):
                    add(prefix + name, value, namespace)
        for var, cell in zip(obj.__code__.co_freevars, obj.__closure__ or ()):
            add(f"{label} (closure {var})", cell, obj)
        if obj.__defaults__ or obj.__kwdefaults__:
            add(f"{label} (defaults)", (obj.__defaults__, obj.__kwdefaults__), obj)
        if obj.__dict__:
            add(f"{label} (attributes)", obj.__dict__, obj)
    return state


def process_state():
    """{name: snapshot} of what a call changes in the process without
    touching its own globals: the shared random generators, pyplot's
    figures, logging's configuration, sys.path, numpy's error state and the
    calling thread's name (the interpreter's settings are the table of
    settings_table.py). Each snapshot is a copy that compares equal exactly
    when the state is the same."""
    state = {"sys.path": list(sys.path)}
    random = sys.modules.get("random")
    if random is not None:
        state["random's generator"] = _random_state(random)
    numpy = sys.modules.get("numpy")
    if numpy is not None:
        state["numpy's global generator"] = _numpy_generator_state(numpy)
        state["numpy's error state"] = _numpy_settings(numpy)
    torch = sys.modules.get("torch")
    if torch is not None:
        try:
            state["torch's generator"] = bytes(torch.random.get_rng_state().numpy())
        except Exception:
            pass
    logging = sys.modules.get("logging")
    if logging is not None:
        state["logging configuration"] = _logging_shape(logging)
    helpers = sys.modules.get("matplotlib._pylab_helpers")
    if helpers is not None:
        state["pyplot figures"] = _figures_shape(helpers)
    # The call runs on a thread of the caller's thread's name: a new name is
    # the caller's thread's in a local run.
    threading = sys.modules.get("threading")
    if threading is not None:
        state["the calling thread's name"] = threading.current_thread().name
    return state


# {generator class: whether its words lie in place after the object's
# header}: shown once per class, against getstate().
_random_layouts = {}
_RANDOM_BYTES = 4 + 624 * 4  # index and words
_mapped = {}  # id(object) -> (object, a ctypes array over its state's bytes)


def _state_bytes(owner, locate, size):
    """A copy of the `size` bytes at `locate()` inside `owner`, through a
    ctypes array mapped there once per owner (kept alive with it): the
    process-wide generators live as long as the process."""
    known = _mapped.get(id(owner))
    if known is None or known[0] is not owner:
        import ctypes
        known = _mapped[id(owner)] = (owner, (ctypes.c_char * size).from_address(locate()))
    return known[1].raw


def _random_state(random):
    """The state of random's shared generator: its words read in place (a
    tenth of getstate()'s cost) where its class has shown that they lie
    there, with its attributes (gauss_next), else getstate()."""
    generator = getattr(random, "_inst", None)
    kind = type(generator)
    fits = _random_layouts.get(kind)
    if fits is None:
        fits = _random_layouts[kind] = _random_words_in_place(generator)
    if fits:
        attributes = getattr(generator, "__dict__", None)
        return (_state_bytes(generator, lambda: id(generator) + object.__basicsize__,
                             _RANDOM_BYTES), None if attributes is None else dict(attributes))
    return random.getstate()


def _random_words_in_place(generator):
    """Whether the generator's index and 624 words follow its object header,
    as the interpreter's Mersenne Twister keeps them."""
    try:
        import _random
        import ctypes
        import struct
        if not isinstance(generator, _random.Random):
            return False
        words = generator.getstate()[1]
        raw = ctypes.string_at(id(generator) + object.__basicsize__, _RANDOM_BYTES)
        return len(words) == 625 and struct.unpack("=i624I", raw) == (words[-1], *words[:-1])
    except Exception:
        return False


def _numpy_generator_state(numpy):
    """The state of numpy's global generator: its bit generator's bytes,
    read in place (a thousandth of get_state()'s cost), else get_state()."""
    generator = numpy.random.mtrand._rand
    try:
        bits = generator._bit_generator
        if type(bits).__name__ == "MT19937":  # key[624] and pos
            return _state_bytes(bits, lambda: bits.ctypes.state_address, 624 * 4 + 4)
    except Exception:
        pass
    state = generator.get_state(legacy=False)
    return repr(state)


def _numpy_settings(numpy):
    """numpy's error state and print options: the values of the context
    variables that hold them (made anew at each change), else copies."""
    held = numpy_context(numpy)
    if held is None:
        return numpy.geterr(), numpy.get_printoptions()
    return _NumpySettings(numpy, held, [var.get() for var in held])


class _NumpySettings:
    """The values of numpy's context variables, equal to another's when
    they are the same objects or, made anew with the same settings (an
    error state set back by seterr), say the same."""

    __slots__ = ("numpy", "held", "values")

    def __init__(self, numpy, held, values):
        self.numpy, self.held, self.values = numpy, held, values

    def __eq__(self, other):
        if not isinstance(other, _NumpySettings):
            return NotImplemented
        if all(a is b for a, b in zip(self.values, other.values)):
            return True
        return self._said() == other._said()

    def _said(self):
        # Read in a context of its own, the running one left as it is.
        import contextvars

        def read():
            for var, value in zip(self.held, self.values):
                var.set(value)
            return self.numpy.geterr(), self.numpy.geterrcall(), self.numpy.get_printoptions()
        return contextvars.copy_context().run(read)


def _logging_shape(logging):
    """Logging's configuration: each logger's level, flags, handlers (and
    their levels) and filters. A logger as getLogger() first makes it
    counts for nothing: a call that only asks for one changes nothing a
    local run would. The handlers and filters are held themselves: ids may
    be reused."""
    manager = logging.root.manager
    kind = logging.Logger
    loggers = [("", logging.root), *((name, lg) for name, lg in list(manager.loggerDict.items())
                                     if isinstance(lg, kind))]
    return manager.disable, [
        (name, lg.level, lg.propagate, lg.disabled, (*lg.handlers,), (*lg.filters,),
         [h.level for h in lg.handlers])
        for name, lg in loggers
        if lg.level or not lg.propagate or lg.disabled or lg.handlers or lg.filters or not name]


def _figures_shape(helpers):
    shape = []
    for number, manager in list(helpers.Gcf.figs.items()):
        figure = manager.canvas.figure
        axes = [(type(ax).__name__, len(ax.lines), len(ax.collections), len(ax.patches),
                 len(ax.images), len(ax.texts), len(ax.artists)) for ax in figure.axes]
        shape.append((number, figure, axes, len(figure.texts), len(figure.images)))
    return shape, helpers.Gcf.get_active()


def changed_names(before, after, appeared=True):
    """The names whose state differs, those made by the call (only in
    `after`) too unless `appeared` is false: for the process's registries
    one only after stands for a module the call loaded itself, fresh, which
    no local run would have found otherwise (the modules the caller has
    loaded are loaded here before the call)."""
    if before == after:
        return []
    keys = before.keys() | after.keys() if appeared else before.keys()
    # A key of the reached state is (name, id of its owner): the name tells.
    return sorted({key[0] if type(key) is tuple else key
                   for key in keys if before.get(key) != after.get(key)})


_unloadable = set()  # names load_as_caller found no module for: not looked for again


def load_as_caller(settings):
    """Loads the modules that hold process-wide state which the caller has
    loaded, so that their state before the call is known."""
    # A library the caller set something of, to set it here.
    libraries = settings.get("libraries") or {}
    for name in (*(settings.get("loaded") or ()), *libraries):
        if name in sys.modules or name in _unloadable:
            continue
        try:
            import importlib
            importlib.import_module(name)
        except Exception:  # not installed here: the call will tell
            _unloadable.add(name)



"""One offloaded call, run on the remote worker around the user's function.

The worker has no `ostrel`: this file travels as text inside the capture
shims (shims.py) and runs once per worker process as a module of its own,
kept in `sys.modules` under a name that carries a digest of the text. It
needs nothing but the standard library, the cloudpickle that brought the
call, and numpy or torch only where the call already uses them. The caller
loads the same text to digest its own arguments as the worker digests
them, so that both sides compare like with like.

`capture(func, args, kwargs, context, sanitize)` runs the call with the
caller's settings (`context`, pickled: environment, warning filters,
numpy's error state and print options, the decimal context, logger levels,
its streams' encodings) and proves what the run changed:

- the state the call can reach and that does not come back (the values of
  the function's globals as shipped, closure cells, defaults, by-value
  functions and classes reached from them, the process-wide generators and
  registries) is digested before and after the run;
- an audit hook notes files written, created, removed or renamed, a change
  of directory or environment, and processes started while the call runs.

The reply is one of
    ("ok", payload, buffers)  payload: the pickle of
                              (result, positional entries, keyword entries, events)
                              with its large buffers out of band in `buffers`
    ("changed", [what changed, as texts])
    ("raised", summary)       the function raised (any BaseException)
    ("unpicklable", text)     the reply cannot be pickled

Each argument's entry says how it ended: None (left as it was), or
("whole", (value,), digest) for an object replaced in place as a whole, or
("attrs", changes, deleted, digest) for an instance, whose changes map an
attribute name to ("in place", (value,), digest) or ("bound", value). The
digest is the state the caller's object must have once written back.
Objects that were the call's own arguments (or their members and
attributes) travel as references to the caller's objects (persistent ids
numbering their places in the call), wherever they appear in the reply. Events are the call's output, log
records and warnings, in order, for the caller to replay once the outcome
is known.
"""

import hashlib
import io
import os
import pickle
import sys
import types

# Buffers from this size are hashed in pieces of HASH_PIECE bytes on several
# threads (hashlib lets go of the interpreter while it hashes). The pieces
# are of a fixed size, so that a digest does not depend on the machine that
# takes it: the caller's and the worker's must agree.
PARALLEL_HASH_FROM = 16 << 20
HASH_PIECE = 4 << 20

# The name this text is compiled under (by the shims, or by the caller):
# frames of it are the run's own.
RUN_FILENAME = sys._getframe().f_code.co_filename

# Environment variables that describe the worker's own machine and process,
# never taken from the caller.
WORKER_OWN_VARIABLES = frozenset({
    "TMPDIR", "TEMP", "TMP", "PYTHONPATH", "PYTHONHOME", "PYTHONIOENCODING",
    "PYTHONUNBUFFERED", "PYTHONSAFEPATH", "CUDA_VISIBLE_DEVICES",
})

_ATOM_TYPES = frozenset({int, float, complex, str, bytes, bool, type(None)})
_UNNAMED = frozenset({int, float, complex, bool, type(None)})


# ---- digests ----------------------------------------------------------

def hash_buffer(data):
    """SHA-256 of a C-contiguous buffer; a large one is the SHA-256 of its
    pieces' digests, taken in parallel."""
    view = memoryview(data).cast("B")
    n = view.nbytes
    if n < PARALLEL_HASH_FROM:
        return hashlib.sha256(view).digest()
    import concurrent.futures
    workers = max(1, min(8, os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        parts = pool.map(lambda i: hashlib.sha256(view[i:i + HASH_PIECE]).digest(),
                         range(0, n, HASH_PIECE))
        return hashlib.sha256(b"".join(parts)).digest()


def by_reference(obj):
    """Whether `obj` (a function or class) is found by its module and
    qualified name, so that it travels by reference and is no state of a
    call."""
    qualname = getattr(obj, "__qualname__", None)
    module = getattr(obj, "__module__", None)
    if not isinstance(qualname, str) or not isinstance(module, str) or "<locals>" in qualname:
        return False
    found = sys.modules.get(module)
    for part in qualname.split("."):
        if found is None:
            return False
        found = getattr(found, part, None)
    return found is obj


class _Sink:
    """The file a digest pickles into: a hash, started afresh per object."""

    __slots__ = ("hasher",)

    def write(self, data):
        self.hasher.update(data)


class _Digest(pickle.Pickler):
    """Pickles an object into a SHA-256 instead of bytes. Functions, classes
    and modules count by name (by-value ones are reported to `found`, whose
    own state is digested apart); arrays by type, dtype (field names,
    offsets and byte order included), shape, layout, bytes, mask and a
    subclass's own attributes; torch objects by their state. Nothing of
    the program is changed."""

    def __init__(self, found=None):
        self._sink = _Sink()
        self._found = found
        super().__init__(self._sink, protocol=5)

    def digest(self, obj):
        """The digest of `obj`; one pickler digests any number of objects.
        Its memo is emptied after each: it would hold what the last one
        reached (a large argument, say) for as long as the pickler lives."""
        self._sink.hasher = hashlib.sha256()
        try:
            self.dump(obj)
        finally:
            self.clear_memo()
        return self._sink.hasher.digest()

    def digest_or_none(self, obj):
        """The digest, or None for an object that cannot be pickled."""
        try:
            return self.digest(obj)
        except Exception:
            return None

    def _named(self, obj):
        if self._found is not None and not by_reference(obj):
            self._found.append(obj)
        return tuple, (("named", obj.__module__, obj.__qualname__),)

    def reducer_override(self, obj):
        # Built-in classes and functions pickle by reference as they are.
        kind = type(obj)
        if kind is types.FunctionType or (isinstance(obj, type) and not _builtin_class(obj)):
            return self._named(obj)
        if kind is types.ModuleType:
            return tuple, (("module", obj.__name__),)
        if kind is types.MethodType:
            return tuple, (("method", obj.__func__, obj.__self__),)
        if kind in (staticmethod, classmethod):
            return tuple, ((kind.__name__, obj.__func__),)
        if kind is property:
            return tuple, (("property", obj.fget, obj.fset, obj.fdel),)
        if kind is types.CellType:
            try:
                return tuple, (("cell", obj.cell_contents),)
            except ValueError:
                return tuple, (("cell",),)
        if kind is types.CodeType:
            return tuple, (("code", obj.co_qualname, obj.co_code, obj.co_consts),)
        if kind.__module__ == "itertools":
            # By its state where the interpreter still gives it (a warning
            # that it will not, which the proof keeps quiet), else by identity.
            try:
                return tuple, (("itertools", obj.__reduce__()),)
            except Exception:
                return tuple, (("itertools", kind.__name__, id(obj)),)
        numpy = sys.modules.get("numpy")
        if numpy is not None:
            if isinstance(obj, numpy.ndarray):
                return tuple, (_array_state(obj, numpy),)
            if isinstance(obj, numpy.generic):
                return tuple, (("scalar", _dtype_state(obj.dtype), obj.tobytes()),)
            if isinstance(obj, numpy.dtype):
                return tuple, (_dtype_state(obj),)
        torch = sys.modules.get("torch")
        if torch is not None:
            state = _torch_state(obj, torch)
            if state is not None:
                return tuple, (state,)
        return NotImplemented


def _builtin_class(obj):
    return isinstance(obj, type) and not obj.__flags__ & (1 << 9)  # Py_TPFLAGS_HEAPTYPE


class _RefDigest(_Digest):
    """A digest in which the call's own arguments, their members and
    attributes count by their place in the call (see argument_refs), and
    by their state too unless they are plain atoms or paths (a member
    changed in place then shows); sets count by their members in a fixed
    order. The caller's objects and the worker's compare equal when they
    hold the same."""

    def __init__(self, refs, shared=None):
        super().__init__()
        self._refs, self._root = refs, None
        # What the nested digests share: the ids being digested (a member
        # that holds its container counts by place there) and the digests
        # of the call's own objects taken since fresh().
        self._open, self._known = shared or (set(), {})

    def fresh(self):
        """Forgets the digests taken: the objects may have changed since."""
        self._known.clear()

    def digest(self, obj):
        self._root = obj
        self._open.add(id(obj))
        try:
            kind = type(obj)
            return super().digest(self._set_state(obj) if kind is set or kind is frozenset else obj)
        finally:
            self._open.discard(id(obj))
            self._root = None

    def _nested(self, obj):
        return _RefDigest(self._refs, (self._open, self._known)).digest(obj)

    def _own(self, obj):
        known = self._known.get(id(obj))
        if known is None:
            known = self._known[id(obj)] = self._nested(obj)
        return known

    def persistent_id(self, obj):
        if obj is self._root:
            return None
        ref = self._refs.get(id(obj))
        if ref is not None:
            if type(obj) in _ATOM_TYPES or isinstance(obj, os.PathLike) or id(obj) in self._open:
                return ref
            return (ref, self._own(obj))
        kind = type(obj)
        if kind is set or kind is frozenset:
            return self._set_state(obj)
        return None

    def _set_state(self, obj):
        """A set by its members in a fixed order, not its iteration order
        (which hashing and the set's history decide)."""
        members = sorted(pickle.dumps(m, 5) if type(m) in _ATOM_TYPES else self._nested(m)
                         for m in obj)
        return ("set", type(obj).__name__, tuple(members))


def _dtype_state(dtype):
    """A dtype by what it describes (field names, formats, offsets, byte
    order), not as an object: whether two arrays share one dtype object
    differs between the two sides."""
    return ("dtype", dtype.str, dtype.descr if dtype.names else None)


def _array_state(a, numpy):
    extra = None
    if type(a) is not numpy.ndarray:
        if isinstance(a, numpy.ma.MaskedArray):
            extra = ("masked", numpy.ma.getmaskarray(a).tobytes(), repr(a.fill_value), a.hardmask)
        else:
            extra = ("own", {k: v for k, v in vars(a).items()} if hasattr(a, "__dict__") else None)
    if a.dtype.hasobject:
        content = ("objects", a.tolist())
    else:
        # Fortran order is kept by pickling, any other stride is not: such
        # an array counts as the contiguous copy the other side holds.
        order = "F" if a.flags.f_contiguous and not a.flags.c_contiguous else "C"
        data = a.T if order == "F" else a if a.flags.c_contiguous else numpy.ascontiguousarray(a)
        try:
            content = (order, hash_buffer(data))
        except (TypeError, ValueError, BufferError):  # datetime and other exportless dtypes
            content = (order, hashlib.sha256(data.tobytes()).digest())
    return ("ndarray", type(a).__module__, type(a).__qualname__, _dtype_state(a.dtype), a.shape,
            content, extra)


def _torch_state(obj, torch):
    try:
        if isinstance(obj, torch.Tensor):
            values = obj.detach().cpu().contiguous().numpy()
            return ("tensor", str(obj.dtype), tuple(obj.shape), hash_buffer(values))
        if isinstance(obj, torch.nn.Module):
            return ("torch module", type(obj).__qualname__, obj.state_dict(),
                    getattr(obj, "training", None))
        if isinstance(obj, torch.optim.Optimizer):
            return ("optimizer", type(obj).__qualname__, obj.state_dict())
    except Exception:  # a tensor without numpy, a stand-in: pickled as it is
        return None
    return None


def flat(obj, refs):
    """Whether `obj` is a list, tuple or dict of plain atoms none of which is
    one of the call's own objects: the plain pickle then holds its whole
    state, and costs a fraction of one that asks about every member. Both
    sides decide alike, their references being alike."""
    kind = type(obj)
    if kind is list or kind is tuple:
        members = obj
    elif kind is dict:
        members = [*obj, *obj.values()]
    else:
        return False
    kinds = set(map(type, members))
    if not _ATOM_TYPES.issuperset(kinds):
        return False
    # Numbers and None are never the call's own (see argument_refs).
    return _UNNAMED.issuperset(kinds) or refs.keys().isdisjoint(map(id, members))


class _Digests:
    """The _RefDigest of a run on its Refs, made when first needed: most
    calls' arguments are flat or atoms, and need none."""

    __slots__ = ("refs", "made")

    def __init__(self, refs):
        self.refs, self.made = refs, None

    def get(self):
        if self.made is None:
            self.made = _RefDigest(self.refs)
        return self.made

    def fresh(self):
        if self.made is not None:
            self.made.fresh()


def ref_digest(obj, refs, digests=None):
    """The digest of `obj` with the call's own objects counted by place;
    `digests` the _Digests of `refs` to reuse. A set counts by its members,
    in whatever order it holds them."""
    if type(obj) is bytearray:
        return hash_buffer(obj)
    if flat(obj, refs):
        try:
            return hashlib.sha256(pickle.dumps(obj, 5)).digest()
        except Exception:  # a member the plain pickle cannot take
            pass
    return (digests if digests is not None else _Digests(refs)).get().digest(obj)


def is_atom(obj):
    """What needs no write-back: atoms, tuples and frozensets of them, and
    paths (a file argument travels as a carrier that is a path on the
    remote side)."""
    if type(obj) in _ATOM_TYPES or isinstance(obj, os.PathLike):
        return True
    if type(obj) in (tuple, frozenset):
        return all(map(is_atom, obj))
    return False


def whole(obj):
    """Objects written back whole (containers, buffers, arrays, torch
    objects, objects without an instance dictionary); any other object is
    written back attribute by attribute."""
    if isinstance(obj, (list, dict, set, bytearray, tuple, frozenset)):
        return True
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(obj, numpy.ndarray):
        return True
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(obj, _torch_kinds(torch)):
        return True
    return not isinstance(getattr(obj, "__dict__", None), dict)


def _torch_kinds(torch):
    """torch's tensor, module and optimizer classes that torch has."""
    kinds = [getattr(torch, "Tensor", None), getattr(getattr(torch, "nn", None), "Module", None),
             getattr(getattr(torch, "optim", None), "Optimizer", None)]
    return tuple(kind for kind in kinds if isinstance(kind, type))


def argument_keys(args, kwargs):
    """(key, argument) in the order both sides pair them: positions, then
    keyword names."""
    return [*((i, a) for i, a in enumerate(args)), *kwargs.items()]


class Refs(dict):
    """{id(object): number} for the call's own objects: its arguments, the
    members of its list, tuple and dict arguments and the attributes of its
    instance arguments, the objects of the call that the caller owns. It
    keeps each of them alive (`objects`, {number: object}): an id names an
    object only while that object lives, and the call may drop them."""

    __slots__ = ("objects",)


def argument_refs(args, kwargs):
    """The Refs of a call. Both sides build it from their own arguments in
    the same order, so an object's number is its place in that order on
    either side; the first place an object is found names it. Numbers and
    None are no one's own: pickling does not keep their identity (equal
    floats arrive as distinct objects), so the two sides could not name
    them alike."""
    refs = Refs()
    objects = refs.objects = {}
    places = [*args, *kwargs.values()]
    for value in places[:]:
        kind = type(value)
        if kind is list or kind is tuple:
            places += value
        elif kind is dict:
            places += value.values()
        elif kind not in _ATOM_TYPES and not whole(value) and not is_atom(value):
            places += vars(value).values()
    for number, obj in enumerate(places):
        if type(obj) not in _UNNAMED and id(obj) not in refs:
            refs[id(obj)] = number
            objects[number] = obj
    return refs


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


def process_state(settings):
    """{name: snapshot} of what a call changes in the process without
    touching its own globals: the shared random generators, pyplot's
    figures, logging's configuration, the warning filters, sys.path, and
    the settings the caller sent. Each snapshot is a copy that compares
    equal exactly when the state is the same."""
    state = {"sys.path": list(sys.path)}
    random = sys.modules.get("random")
    if random is not None:
        state["random's generator"] = _random_state(random)
    numpy = sys.modules.get("numpy")
    if numpy is not None:
        state["numpy's global generator"] = _numpy_generator_state(numpy)
        state["numpy's error state"] = (numpy.geterr(), _numpy_print_options(numpy))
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
    if settings.get("decimal") is not None:
        import decimal
        state["decimal context"] = repr(decimal.getcontext())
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


def _numpy_print_options(numpy):
    """numpy's print options: the object its context holds (a new one at
    each change), else a copy of them."""
    try:
        return numpy._core.arrayprint.format_options.get()
    except AttributeError:
        return numpy.get_printoptions()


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
    for name in settings.get("loaded") or ():
        if name in sys.modules or name in _unloadable:
            continue
        try:
            import importlib
            importlib.import_module(name)
        except Exception:  # not installed here: the call will tell
            _unloadable.add(name)


# ---- process effects ----------------------------------------------------

_recording = None  # the list of effects while a call runs, else None


def _written(flags):
    return isinstance(flags, int) and bool(
        flags & (os.O_WRONLY | os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_TRUNC))


def _own_path(path):
    """Paths the worker's own machinery writes while a call runs: compiled
    bytecode, the carriers of file arguments, the null device."""
    text = os.fsdecode(path) if isinstance(path, (str, bytes, os.PathLike)) else ""
    return (text == os.devnull or "__pycache__" in text
            or "/ostrel_files_" in text or "/ostrel_dirs_" in text)


def _joined(path, dir_fd):
    """`path` as text, made absolute when it is relative to an open directory
    (shutil.rmtree removes a tree's files by such names): the process's
    table of open files names the directory."""
    path = os.fsdecode(path)
    if isinstance(dir_fd, int) and dir_fd >= 0 and not os.path.isabs(path):
        try:
            return os.path.join(os.readlink(f"/proc/self/fd/{dir_fd}"), path)
        except OSError:  # no such table here: the name as it was given
            pass
    return path


def _effect(event, args):
    """(kind, path or None, text) of an audit event that changes the
    process's surroundings, else None."""
    if event == "open":
        path, _mode, flags = args
        # A directory opened for writing makes no file of that name: the
        # tempfile module's unnamed files (O_TMPFILE), and io.open's own
        # event before an opener opens the file it names.
        if isinstance(path, int) or not _written(flags) or _own_path(path) or os.path.isdir(path):
            return None
        path = os.fsdecode(path)
        return ("write", path, f"file written: {path}")
    if event in ("os.remove", "os.rmdir", "os.mkdir", "shutil.rmtree", "os.truncate",
                 "os.chmod", "os.chown", "os.utime", "os.mkfifo", "os.mknod"):
        path = args[0]
        if isinstance(path, int) or _own_path(path):
            return None
        # The directory file descriptor, where the event has one, comes last.
        path = _joined(path, args[-1] if event != "os.truncate" else None)
        kind = {"os.remove": "remove", "os.rmdir": "remove", "os.mkdir": "write"}.get(event, "")
        return (kind, path, f"{event.split('.')[-1]}: {path}")
    if event in ("os.rename", "os.link", "os.symlink"):
        if _own_path(args[0]) or _own_path(args[1]):
            return None
        source, target = os.fsdecode(args[0]), os.fsdecode(args[1])
        return ("", None, f"{event.split('.')[-1]}: {source} -> {target}")
    if event == "os.chdir":
        return ("", None, "working directory changed")
    if event == "os.putenv":
        return ("environment", args[0], f"environment variable set: {os.fsdecode(args[0])}")
    if event == "os.unsetenv":
        return ("environment", args[0], f"environment variable removed: {os.fsdecode(args[0])}")
    if event in ("subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn",
                 "os.fork", "os.forkpty", "pty.spawn"):
        return ("", None, f"process started ({event})")
    if event == "os.kill":
        return ("", None, "signal sent to a process")
    return None


def lasting_effects(effects):
    """The texts of the effects that outlast the call: a file or directory
    the call made and removed again (a scratch file) leaves nothing."""
    made = {path for kind, path, _ in effects if kind == "write"}
    gone = {path for kind, path, _ in effects if kind == "remove"} & made
    return sorted({text for _, path, text in effects if path not in gone})


def _audit(event, args):
    recording = _recording
    if recording is None:
        return
    try:  # a hook's error would reach the code that caused the event
        effect = _effect(event, args)
        if effect is not None:
            recording.append(effect)
    except Exception:
        pass


_hooked = False


def _hook():
    """Installs the audit hook at the first call: an audit hook stays for
    the life of the process, and the caller, which loads this text too,
    needs none."""
    global _hooked
    if not _hooked:
        sys.addaudithook(_audit)
        _hooked = True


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


# ---- the reply ------------------------------------------------------------

class _Reply:
    """What the reply's pickling shares: the call's own objects (`refs`),
    pickled as persistent ids, but for the one a `_Held` is sending by
    value (`by_value`)."""

    __slots__ = ("refs", "by_value")

    def __init__(self, refs):
        self.refs, self.by_value = refs, None


class _Held:
    """An argument's own state, sent by value where every other mention of
    the object is a reference to the caller's; it loads as a 1-tuple."""

    def __init__(self, value, reply):
        self.value, self.reply = value, reply

    def __reduce__(self):
        if flat(self.value, self.reply.refs):
            try:  # the whole of it in one plain pickle, member by member no more
                return pickle.loads, (pickle.dumps((self.value,), 5),)
            except Exception:
                pass
        self.reply.by_value = self.value
        return tuple, ((self.value,),)


def _persistent_id(self, obj):
    reply = self.reply
    ref = reply.refs.get(id(obj))
    if ref is None:
        return None
    if obj is reply.by_value:
        reply.by_value = None
        return None
    return ref


class _PlainReplyPickler(pickle.Pickler):
    persistent_id = _persistent_id


_cloud_reply_picklers = {}  # cloudpickle's Pickler -> the reply pickler made on it


def _cloud_reply_pickler():
    import cloudpickle
    base = cloudpickle.Pickler
    made = _cloud_reply_picklers.get(base)
    if made is None:
        made = _cloud_reply_picklers[base] = type(
            "CloudReplyPickler", (base,), {"persistent_id": _persistent_id})
    return made


# (module, qualified name) of the functions whose replies the plain pickler
# could not take: theirs go to cloudpickle at once.
_by_cloudpickle = set()


def _pickle_reply(content, reply, func):
    """The reply's bytes and out-of-band buffers. The plain pickler takes it
    at a fraction of cloudpickle's cost where all it names by reference is
    found here as the same object, as it is on the caller's side; else
    cloudpickle, which sends by value what only the call had (the program's
    classes and functions shipped with it, lambdas)."""
    key = (getattr(func, "__module__", None), getattr(func, "__qualname__", None))
    makers = (_cloud_reply_pickler,) if key in _by_cloudpickle else \
        (lambda: _PlainReplyPickler, _cloud_reply_pickler)
    for make in makers:
        out, buffers = io.BytesIO(), []
        pickler = make()(out, protocol=5, buffer_callback=buffers.append)
        pickler.reply, reply.by_value = reply, None
        try:
            pickler.dump(content)
            # The buffers as they are: a writable one loads as a writable buffer.
            return out.getvalue(), buffers
        except Exception:
            if make is _cloud_reply_pickler:
                raise
            _by_cloudpickle.add(key)
        finally:
            # The held entries in the memo refer to the reply: let go of the
            # call's objects now, not at the next garbage collection.
            pickler.clear_memo()


def _before(args, kwargs, refs, digests):
    """Each argument's digest (and for an instance, each attribute's object
    and digest) before the run; atoms are left out."""
    seen = {}
    for key, value in argument_keys(args, kwargs):
        if is_atom(value):
            continue
        attributes = None
        if not whole(value):
            attributes = {name: (member, ref_digest(member, refs, digests))
                          for name, member in vars(value).items()}
        seen[key] = (ref_digest(value, refs, digests), attributes)
    return seen


def _entry(value, seen, refs, digests, reply, convert):
    """How one argument ended (see the module's text)."""
    own, attributes = seen
    if attributes is None:
        value = convert(value)
        after = ref_digest(value, refs, digests)
        return None if after == own else ("whole", _Held(value, reply), after)
    namespace = vars(value)
    changes = {}
    deleted = tuple(name for name in attributes if name not in namespace)
    for name, member in namespace.items():
        was = attributes.get(name)
        if was is None or was[0] is not member:
            changes[name] = ("bound", member)
            continue
        now = ref_digest(member, refs, digests)
        if now != was[1]:
            changes[name] = ("in place", _Held(member, reply), now)
    after = ref_digest(value, refs, digests)
    if not changes and not deleted and after == own:
        return None
    return ("attrs", changes, deleted, after)


def _events(events, above):
    """The events as they travel: text joined, warnings as (text, category,
    filename, line number, whether it names the call site). `above` is the
    frame that called the run."""
    out, sites = [], None
    for event in events:
        if event[0] in ("stdout", "stderr"):
            out.append((event[0], "".join(event[1])))
        elif event[0] == "warning":
            message = event[1]
            if sites is None:
                sites = _call_sites(above)
            site = (message.filename, message.lineno) in sites or message.filename == RUN_FILENAME
            out.append(("warning", str(message.message), message.category,
                        _shipped(message.filename, event[2]), message.lineno, site))
        else:  # a log record
            record = event[1]
            record.pathname = _shipped(record.pathname, event[2])
            out.append(event[:2])
    return out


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


def _call_sites(frame):
    """(file, line) of `frame` and each frame above it, the frames above the
    run: a warning pointed past the function (a stacklevel beyond it) lands
    on one of them, and stands for the caller's call site."""
    sites = set()
    while frame is not None:
        sites.add((frame.f_code.co_filename, frame.f_lineno))
        frame = frame.f_back
    return sites


def _unpicklable(result, exc):
    """What cannot be sent back, as the client names it."""
    import cloudpickle
    try:
        cloudpickle.dumps(result)
    except Exception as own:
        return f"the result of type {type(result).__name__} cannot be serialised: {own}"
    return f"the call's arguments or output cannot be serialised: {exc}"


def capture(func, args, kwargs, context=None, sanitize=False):
    """Runs `func(*args, **kwargs)` as the caller would have run it and
    returns the reply (see the module's text)."""
    _hook()
    settings = _settings(context)
    load_as_caller(settings)
    # tempfile probes its directory with a scratch file the first time it
    # is asked: not while the call runs.
    import tempfile
    tempfile.gettempdir()
    refs = argument_refs(args, kwargs)
    digests = _Digests(refs)
    return _proven_run(func, args, kwargs, settings, sanitize, refs, digests)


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


def _proven_run(func, args, kwargs, settings, sanitize, refs, digests):
    events, effects, changes = [], [], []
    raised = None
    restore = _hygiene()
    environment = None
    try:
        environment = apply_settings(settings)
        with _Quiet():
            before = _before(args, kwargs, refs, digests)
            reached = reachable_state(func, args, kwargs)
            process = process_state(settings)
        capturing = _Capture(settings, events, effects)
        try:
            with capturing:
                result = func(*args, **kwargs)
        except BaseException as exc:  # SystemExit and KeyboardInterrupt too
            raised = exc
        else:
            with _Quiet():
                changes = changed_names(reached, reachable_state(func, args, kwargs))
                changes += changed_names(process, process_state(settings), appeared=False)
            changes += capturing.changed
    finally:
        restore()
        _restore_environment(environment, [e[1] for e in effects if e[0] == "environment"])
    if raised is not None:
        return ("raised", _summary(raised))
    effects = lasting_effects(effects)
    if changes or effects:
        return ("changed", changes + effects)
    convert = cpu_copy(sys.modules.get("torch")) if sanitize else (lambda o: o)
    reply = _Reply(refs)
    try:
        with _Quiet():
            digests.fresh()
            entries = {key: None if key not in before else
                       _entry(value, before[key], refs, digests, reply, convert)
                       for key, value in argument_keys(args, kwargs)}
        content = (convert(result), [entries[i] for i in range(len(args))],
                   {name: entries[name] for name in kwargs}, _events(events, sys._getframe(1)))
        payload, buffers = _pickle_reply(content, reply, func)
    except Exception as exc:
        return ("unpicklable", _unpicklable(result, exc))
    finally:
        reply.refs = reply.by_value = None
    return ("ok", payload, buffers)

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
        if kind is _CACHE_TYPE:
            # A functools cache by its function and what it says of its
            # cache: a call of it changes its counts. Its entries cannot be
            # read, nor its worker's fills put into the caller's cache.
            return tuple, (("cache", getattr(obj, "__wrapped__", None), tuple(obj.cache_info())),)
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
        kind = type(obj)
        if (kind is str or kind is bytes) and shared_text(obj):
            return _by_value(obj)
        ref = self._refs.get(id(obj))
        if ref is not None:
            if type(obj) in _ATOM_TYPES or isinstance(obj, os.PathLike) or id(obj) in self._open:
                return ref
            return (ref, self._own(obj))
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
            content, extra, a.flags.writeable)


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


def _by_value(atom):
    """A string or bytes that the interpreter shares (shared_text) as a
    digest counts it: by its value alone. Unpickling hands out the shared
    objects for these, so whether two of them were one object, or the
    call's own, does not survive the way back; a fresh object of another
    type stands for it, which the pickle's memo cannot take for an earlier
    one."""
    if type(atom) is str:
        return bytearray(b"s" + atom.encode("utf-8", "surrogatepass"))
    return bytearray(b"b" + atom)


def _flat_kinds(obj, refs):
    """The types of the members of `obj` when it is flat (see flat), else None."""
    kind = type(obj)
    if kind is list or kind is tuple:
        members = obj
    elif kind is dict:
        members = [*obj, *obj.values()]
    else:
        return None
    kinds = set(map(type, members))
    if not _ATOM_TYPES.issuperset(kinds):
        return None
    # Numbers and None are never the call's own (see argument_refs).
    if _UNNAMED.issuperset(kinds) or refs.keys().isdisjoint(map(id, members)):
        return kinds
    return None


def flat(obj, refs):
    """Whether `obj` is a list, tuple or dict of plain atoms none of which is
    one of the call's own objects: the plain pickle then holds its whole
    state, and costs a fraction of one that asks about every member. Both
    sides decide alike, their references being alike."""
    return _flat_kinds(obj, refs) is not None


def _values_pickle(obj):
    """The pickle of a flat value with no memo: equal strings count alike
    whether they are one object or several (see _by_value). Flat values
    hold nothing that could contain itself."""
    out = io.BytesIO()
    pickler = pickle.Pickler(out, 5)
    pickler.fast = True
    pickler.dump(obj)
    return out.getvalue()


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
    kinds = _flat_kinds(obj, refs)
    if kinds is not None:
        try:
            # Numbers are never memoised: their plain pickle says their values.
            data = pickle.dumps(obj, 5) if _UNNAMED.issuperset(kinds) else _values_pickle(obj)
            return hashlib.sha256(data).digest()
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
    them alike; nor are the strings and bytes the interpreter shares (see
    _by_value)."""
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
        kind = type(obj)
        if kind in _UNNAMED or id(obj) in refs or \
                (kind is str or kind is bytes) and shared_text(obj):
            continue
        refs[id(obj)] = number
        objects[number] = obj
    return refs



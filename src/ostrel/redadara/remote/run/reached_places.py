# ---- the reached state's objects by their place ---------------------------
#
# What the call returns (or leaves in an argument) of the state it reaches
# is, in a local run, the program's own object: a module's sentinel, its
# registry list, a class attribute, a default, a constant tuple, number or
# string, a function kept in a table. The proof has just shown that state
# unchanged, so the caller holds the very state the worker's copy holds,
# and such an object can travel as its place: how the caller finds it from
# the function it called. A place is a flat tuple: a root, the function
# ("f", None) or the class of an argument ("t", key), then steps of a kind
# and a key each:
#   "g" a global of a function, "c" a closure cell by its variable,
#   "d" / "k" a positional / keyword default, "a" an entry of a class's,
#   function's or instance's own namespace, "b" a class's base,
#   "i" an item of a list or tuple, "v" a dict's value under an atom key.

# Members looked at inside the reached containers, in all: what lies beyond
# comes back as a copy, as it would without places.
PLACE_SCAN_CAP = 4096

# What never travels as a place: what already comes back as the program's
# own by name or through the caller's loader (classes, modules, built-in
# functions, and functions found under their module and name, see
# reached_place), and what is made afresh at each lookup (bound methods,
# descriptors).
_UNPLACED = frozenset({type, types.BuiltinFunctionType, types.ModuleType, types.MethodType,
                       staticmethod, classmethod, property})


def shared_atom(obj):
    """Whether `obj` is one of the interpreter's shared objects, which
    unpickling hands out by itself (None, booleans, small integers, the
    empty tuple, the strings and bytes of shared_text): the caller's is the
    same object whatever its place."""
    kind = type(obj)
    if kind is int:
        return -5 <= obj <= 256
    if kind is str or kind is bytes:
        return shared_text(obj)
    return obj is None or kind is bool or (kind is tuple and not obj)


def _placed_atom(obj):
    """Whether `obj` is an atom (a number, string or bytes, or a tuple or
    frozenset of them) that travels as its place with its value beside it:
    the caller takes its own object there only while that holds the same."""
    kind = type(obj)
    return kind in _ATOM_TYPES or ((kind is tuple or kind is frozenset) and is_atom(obj))


class Places:
    """The objects of the state a call reaches (see reachable_state) by
    their place, walked at the first question: most replies ask none."""

    __slots__ = ("_call", "_nodes", "_arrays", "_atoms")

    def __init__(self, func, args, kwargs):
        self._call, self._nodes, self._arrays, self._atoms = (func, args, kwargs), None, None, None

    def _walked(self):
        if self._nodes is None:
            try:
                self._nodes = _walk_places(*self._call)
            except Exception:  # what cannot be walked comes back as a copy
                self._nodes = {}
            self._call = None
        return self._nodes

    def atom_ids(self):
        """The ids of the state's numbers, strings and bytes: a reply asks
        about each of its own, most of which are none of these."""
        if self._atoms is None:
            self._atoms = {key for key, node in self._walked().items()
                           if type(node[0]) in _ATOM_TYPES}
        return self._atoms

    def place(self, obj):
        """The place of `obj`, or None when it is none of the state's."""
        nodes = self._walked()
        node = nodes.get(id(obj))
        if node is None or node[0] is not obj:
            return None
        steps = [node[3], node[2]]
        while node[1] is not None:
            node = nodes[node[1]]
            steps += (node[3], node[2])
        return tuple(reversed(steps))

    def arrays_over(self, owner, numpy):
        """The state's numpy arrays whose memory `owner` holds (see _owner)."""
        if self._arrays is None:
            self._arrays = {}
            for node in self._walked().values():
                if type(node[0]) is numpy.ndarray:
                    self._arrays.setdefault(id(_owner(node[0], numpy)), []).append(node[0])
        return self._arrays.get(id(owner), ())


def _owner(array, numpy):
    """The array at the end of `array`'s chain of bases: numpy hands a view
    that array as its base, skipping the arrays between."""
    while type(array.base) is numpy.ndarray:
        array = array.base
    return array


def _byte_bounds(array):
    """(first, one past the last) address of the bytes `array` shows."""
    first = array.__array_interface__["data"][0]
    if not array.size:
        return first, first
    low = high = first
    for n, stride in zip(array.shape, array.strides):
        if stride < 0:
            low += (n - 1) * stride
        else:
            high += (n - 1) * stride
    return low, high + array.itemsize


def _walk_places(func, args, kwargs):
    """{id: (object, id of the object it lies in or None, kind, key)} of what
    the call reaches: the walk of reachable_state, then the members of the
    containers and instances it found, breadth first."""
    import itertools
    nodes = {}
    queue, inside = [], []

    def note(value, parent, kind, key):
        if id(value) in nodes or shared_atom(value):
            return
        nodes[id(value)] = (value, parent, kind, key)
        if _by_value_callable(value):
            queue.append(value)
        elif _opened(value):
            inside.append(value)

    note(func, None, "f", None)
    for key, value in (*enumerate(args), *kwargs.items()):
        kind = type(value)
        if not _builtin_class(kind):
            note(kind, None, "t", key)
    seen_globals = set()
    while queue:
        obj = queue.pop()
        at = id(obj)
        if isinstance(obj, type):
            for i, base in enumerate(obj.__bases__):
                note(base, at, "b", i)
            # Not the interpreter's own entries: caches it fills on either
            # side at its own time (__slotnames__).
            for name, value in list(vars(obj).items()):
                if not (name[:2] == "__" and name[-2:] == "__"):
                    note(value, at, "a", name)
            continue
        namespace = obj.__globals__
        if id(namespace) not in seen_globals:
            seen_globals.add(id(namespace))
            for name, value in list(namespace.items()):
                if not (name[:2] == "__" and name[-2:] == "__"):
                    note(value, at, "g", name)
        for var, cell in zip(obj.__code__.co_freevars, obj.__closure__ or ()):
            try:
                note(cell.cell_contents, at, "c", var)
            except ValueError:  # a cell not filled yet
                pass
        for i, value in enumerate(obj.__defaults__ or ()):
            note(value, at, "d", i)
        for name, value in (obj.__kwdefaults__ or {}).items():
            note(value, at, "k", name)
        for name, value in list(obj.__dict__.items()):
            note(value, at, "a", name)
    budget = PLACE_SCAN_CAP
    for container in inside:  # grows while it is walked
        if budget <= 0:
            break
        if type(container) is list or type(container) is tuple:
            step, items = "i", enumerate(container)
            size = len(container)
        else:
            step = "v" if isinstance(container, dict) else "a"
            items = dict.items(container) if step == "v" else vars(container).items()
            size = len(items)
        looked = min(size, budget)
        budget -= looked
        at = id(container)
        for key, member in itertools.islice(items, looked):
            if type(key) in _ATOM_TYPES:
                note(member, at, step, key)
    return nodes


def _opened(obj):
    """Whether the walk looks inside `obj`: a list, tuple or dict, or an
    instance with attributes of its own (arrays, torch objects and the
    like are whole)."""
    kind = type(obj)
    if kind is list or kind is tuple or isinstance(obj, dict):
        return True
    return kind not in _UNPLACED and kind is not types.FunctionType and not whole(obj)


def reached_place(obj, places):
    """The persistent id of `obj` when it is an object of the reached state:
    ("place", place, its class's name), or for an atom ("atom", place,
    value); or a numpy view of one (see view_id); else None."""
    kind = type(obj)
    if kind in _UNPLACED or isinstance(obj, type) or shared_atom(obj):
        return None
    if kind is types.FunctionType and _found_by_name(obj):
        return None  # the caller finds it by name, its wrapper if it has one
    place = places.place(obj)
    if place is not None:
        if _placed_atom(obj):
            return ("atom", place, obj)
        return ("place", place, kind.__qualname__)
    numpy = sys.modules.get("numpy")
    if numpy is None or kind is not numpy.ndarray or type(obj.base) is not numpy.ndarray:
        return None
    return view_id(obj, ((places.place(array), array) for array in
                         places.arrays_over(_owner(obj, numpy), numpy)))


def _found_by_name(function):
    """Whether `function` is found by its module and qualified name, here or
    (shipped by value) in its own globals: the caller's loader then finds
    the program's own binding."""
    if by_reference(function):
        return True
    qualname = function.__qualname__
    if "<" in qualname:  # a lambda, a function made inside another
        return False
    parts = qualname.split(".")
    found = function.__globals__.get(parts[0])
    for part in parts[1:]:
        found = getattr(found, part, None) if isinstance(found, type) else None
    return found is function


def view_id(view, candidates):
    """("view", root, dtype, shape, strides, byte offset from the array's
    start, the array's strides, whether it is writeable) of the numpy view
    `view` of the first of `candidates`, (root, array) pairs of arrays over
    the same memory, whose bytes hold all of the view's; else None. `root`
    is how the caller finds its own array: a place, or a reference."""
    low, high = _byte_bounds(view)
    for root, array in candidates:
        first, end = _byte_bounds(array)
        # Pickling lays the array out in C or Fortran order: where the
        # caller's array has the same strides (the caller checks), its bytes
        # lie at the same offsets.
        contiguous = array.flags.c_contiguous or array.flags.f_contiguous
        if contiguous and first <= low and high <= end:
            start = view.__array_interface__["data"][0] - first
            return ("view", root, view.dtype, view.shape, view.strides, start,
                    array.strides, bool(view.flags.writeable))
    return None


def argument_view(view, reply):
    """The persistent id of a numpy view of one of the call's own arrays
    (`reply.refs`, see argument_refs) as a view of the caller's array, or
    None."""
    numpy = sys.modules.get("numpy")
    if numpy is None or type(view) is not numpy.ndarray or type(view.base) is not numpy.ndarray:
        return None
    if reply.arrays is None:  # {id of the owner: [(reference, array)]}, made once
        reply.arrays = {}
        for number, array in reply.refs.objects.items():
            if type(array) is numpy.ndarray:
                reply.arrays.setdefault(id(_owner(array, numpy)), []).append((number, array))
    return view_id(view, reply.arrays.get(id(_owner(view, numpy)), ()))

# ---- an instance's attributes, as the program's class holds them -----------
#
# A class the program ships by value is built again on the worker from its
# namespace, where `__slots__` is a plain attribute: it has no slots there,
# and its instances keep every attribute in an instance dictionary. Both
# sides read an instance as the program's class holds it: the attributes of
# its instance dictionary, if the program's class gives it one, then those
# of the slots its classes declare, and pickle it in the form the program's
# class loads (a slot's value among the slots, not in a dictionary).

_HEAPTYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE: a class made by a class statement
_NO_SLOTS = object()


def slot_names(cls):
    """The attributes that `cls` and its bases keep in slots, in the order
    pickling lists them (copyreg's), "__dict__" and "__weakref__" left out;
    read from each class's own `__slots__`, which a class built again
    without its slots still holds."""
    names = []
    for c in cls.__mro__:
        slots = c.__dict__.get("__slots__", _NO_SLOTS)
        if slots is _NO_SLOTS:
            continue
        for name in (slots,) if isinstance(slots, str) else slots:
            if name in ("__dict__", "__weakref__"):
                continue
            if name.startswith("__") and not name.endswith("__"):
                stripped = c.__name__.lstrip("_")  # as the class mangled it
                name = f"_{stripped}{name}" if stripped else name
            names.append(name)
    return names


def keeps_dict(cls):
    """Whether the program's class `cls` gives its instances a dictionary:
    one of its classes declares no `__slots__`, or "__dict__" among them,
    or a built-in base has one. A class built again without its slots
    has a dictionary, but says by its `__slots__` whether the program's
    has."""
    if not cls.__dictoffset__:
        return False
    for c in cls.__mro__:
        if not c.__flags__ & _HEAPTYPE:
            if c.__dictoffset__:
                return True
            continue
        slots = c.__dict__.get("__slots__", _NO_SLOTS)
        if slots is _NO_SLOTS or "__dict__" in ((slots,) if isinstance(slots, str) else slots):
            return True
    return False


def instance_attributes(obj):
    """An instance's attributes (of an object that is not `whole`): those of
    its dictionary, then those of the slots its class declares that are
    set, in the same order on both sides."""
    namespace = vars(obj)
    names = slot_names(type(obj)) if hasattr(type(obj), "__slots__") else ()
    if not names:
        return namespace
    held = {name: value for name, value in namespace.items() if name not in names}
    for name in names:
        try:  # the slot's own descriptor here, the dictionary on the worker
            held[name] = object.__getattribute__(obj, name)
        except AttributeError:  # a slot left unset
            pass
    return held


def slotted_reduction(obj, protocol):
    """The default reduction of an instance whose class lost its slots on
    this side (see above), with its state as the program's class takes it:
    (the dictionary's other attributes or None, the slots' values); else
    NotImplemented. Instances of other classes pickle as they do."""
    cls = type(obj)
    # Most objects: of a class without a dictionary, or without slots.
    if not cls.__dictoffset__ or not hasattr(cls, "__slots__") or \
            not isinstance(getattr(obj, "__dict__", None), dict):
        return NotImplemented
    if (cls.__reduce_ex__ is not object.__reduce_ex__ or cls.__reduce__ is not object.__reduce__
            or cls.__getstate__ is not object.__getstate__):
        return NotImplemented
    names = slot_names(cls)
    if not names or obj.__dict__.keys().isdisjoint(names):
        return NotImplemented
    reduced = object.__reduce_ex__(obj, protocol)
    if not isinstance(reduced, tuple) or len(reduced) < 3:
        return NotImplemented
    state = reduced[2]
    namespace, slots = state if isinstance(state, tuple) else (state, None)
    found = {**(namespace or {}), **(slots or {})}
    others = {name: value for name, value in (namespace or {}).items() if name not in names}
    slots = {name: found[name] for name in names if name in found}
    state = (others or None, slots) if slots else others or None
    return (*reduced[:2], state, *reduced[3:])

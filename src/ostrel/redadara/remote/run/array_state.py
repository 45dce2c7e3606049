# ---- what pickling leaves behind of an array ---------------------------------

def own_array_state(obj):
    """What pickling an array leaves behind, for an array that has some: a
    subclass's own attributes (its instance dictionary; a masked array
    pickles its own, and a memmap's name this process's file mapping, which
    crosses as pickling takes it: a memmap of no file) and a cleared
    `writeable` flag, as (attributes or None, writeable); else None. They
    travel beside the array, out to the worker (see apply_array_states) and
    back in the reply."""
    numpy = sys.modules.get("numpy")
    if numpy is None or not isinstance(obj, numpy.ndarray):
        return None
    own = None
    if type(obj) is not numpy.ndarray and not isinstance(obj, (numpy.ma.MaskedArray,
                                                               numpy.memmap)):
        namespace = getattr(obj, "__dict__", None)
        own = dict(namespace) if isinstance(namespace, dict) else None
    writeable = obj.flags.writeable
    return None if own is None and writeable else (own, writeable)


def set_array_state(obj, state):
    """Gives the array `obj` the state own_array_state took of another."""
    own, writeable = state
    if own is not None:
        namespace = vars(obj)
        namespace.clear()
        namespace.update(own)
    if obj.flags.writeable != writeable:
        try:
            obj.flags.writeable = writeable
        except ValueError:  # memory that cannot be written: it stays read-only
            pass


def array_states(refs):
    """{place among the call's objects (`refs`, see argument_refs):
    own_array_state} of the call's arrays that have one, or None."""
    states = {number: state for number, state in
              ((number, own_array_state(obj)) for number, obj in refs.objects.items())
              if state is not None}
    return states or None


def apply_array_states(refs, states):
    """The worker's copies of the call's arrays take what pickling left
    behind of the caller's (array_states)."""
    numpy = sys.modules.get("numpy")
    for number, state in (states or {}).items():
        obj = refs.objects.get(number)
        if numpy is not None and isinstance(obj, numpy.ndarray):
            set_array_state(obj, state)


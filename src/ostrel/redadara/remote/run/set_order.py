# ---- sets in their order ---------------------------------------------------
#
# A set iterates in the order of its hash table, which its history decides
# (the size the table grew to, where members landed as others came and
# went). Pickled, a set is built afresh from its members and may iterate
# otherwise: a set of the reply travels as its members in its order with
# the size of its table and, where this interpreter lets its table be read,
# the slot of each member, and the caller builds one that iterates so.

_SET_SIZE = set().__sizeof__()
# A table entry's size: five members grow a set to 32 slots.
_SET_ENTRY = (set(range(5)).__sizeof__() - _SET_SIZE) // 32


def set_table_size(obj):
    """The number of slots of a set's table."""
    extra = obj.__sizeof__() - _SET_SIZE
    return 8 if extra <= 0 else extra // _SET_ENTRY


def _set_table_reader():
    """A function giving a set's header (fill, used, mask, table address),
    and one giving a view of a set iterator's position, or None where this
    interpreter's objects are not laid out as CPython's: a set's header is
    the four words after the object's head, and an iterator's the set, the
    size it was made at, its position (one past the slot of the member it
    gave last) and what it has left. The layout is proven on a set of known
    members before it is relied on. Only the objects' own memory is read,
    never through an address found there: a table that a grow frees stays
    out of reach."""
    try:
        import ctypes
        import struct
    except Exception:  # an interpreter without ctypes
        return None
    if sys.implementation.name != "cpython" or not getattr(sys, "_is_gil_enabled", lambda: True)():
        return None
    word = ctypes.sizeof(ctypes.c_void_p)
    head = object.__basicsize__
    header = struct.Struct("4n")
    string_at, view = ctypes.string_at, ctypes.c_ssize_t.from_address

    def read(obj):
        return header.unpack(string_at(id(obj) + head, header.size))

    def position(iterator):
        return view(id(iterator) + head + 2 * word)

    probe = {1, 2, 3}
    if read(probe) != (3, 3, 7, id(probe) + head + 6 * word):
        return None
    iterator = iter(probe)
    if read(iterator) != (id(probe), 3, 0, 3):
        return None
    at = position(iterator)
    if [(member, at.value) for member in iterator] != [(1, 2), (2, 3), (3, 4)]:
        return None
    return read, position


def set_slots(obj, reader):
    """The members of `obj` in its iteration order and the slot of each (or
    None): the set's own iterator gives each member and, at that moment, its
    position, so that the interpreter alone reads the table. A set that a
    thread the call left running changes meanwhile fails its iteration, or
    shows another header after it, and gives no slots."""
    read, position = reader
    before = read(obj)
    members, slots = [], []
    iterator = iter(obj)
    at = position(iterator)
    try:
        for member in iterator:
            members.append(member)
            slots.append(at.value - 1)
    except RuntimeError:  # it changed size meanwhile
        return tuple(obj), None
    if read(obj) != before or before[1] != len(members):
        return tuple(members), None
    return tuple(members), tuple(slots)


_SET_TABLE_READER = None


def set_id(obj, reply):
    """The persistent id of a set of the reply: ("set", its members in its
    order, the size of its table, the slots of its members or None), the
    same object each time the reply names the set, so that the caller
    builds one set for it; None for a set of fewer than two members, which
    iterates one way only."""
    global _SET_TABLE_READER
    if len(obj) < 2:
        return None
    known = reply.sets.get(id(obj))
    if known is None:
        if _SET_TABLE_READER is None:
            _SET_TABLE_READER = _set_table_reader() or False
        members, slots = set_slots(obj, _SET_TABLE_READER) if _SET_TABLE_READER else (tuple(obj), None)
        known = reply.sets[id(obj)] = ("set", members, set_table_size(obj), slots)
    return known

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
    """A function giving a set's (fill, used, mask, table address), read in
    one copy, or None where this interpreter's sets are not laid out as
    CPython's: after the object's head the words fill, used, mask and the
    table's address, then the hash, the search finger and the small table
    of eight entries of a key's address and its hash. The layout is proven
    on a set of known members before anything is read through an address."""
    try:
        import ctypes
        import struct
    except Exception:  # an interpreter without ctypes
        return None
    if sys.implementation.name != "cpython" or not getattr(sys, "_is_gil_enabled", lambda: True)():
        return None
    word = ctypes.sizeof(ctypes.c_void_p)
    head = object.__basicsize__
    header = struct.Struct(f"{4}n")
    entry = struct.Struct("Pn")

    def read(obj):
        return header.unpack(ctypes.string_at(id(obj) + head, header.size))

    probe = {1, 2, 3}
    fill, used, mask, table = read(probe)
    # The small table sits inside the object: its address is known before
    # it is read through.
    if (fill, used, mask, table) != (3, 3, 7, id(probe) + head + 6 * word):
        return None
    entries = ctypes.string_at(table, 8 * entry.size)
    for member in probe:
        if entry.unpack_from(entries, member * entry.size) != (id(member), member):
            return None
    return read, ctypes.string_at, entry


def set_slots(obj, reader):
    """The slot of each member of `obj` in its iteration order, or None. The
    table is read in one copy while its header stays as it was read: a
    thread the call left running that grows the set meanwhile gives None."""
    read, string_at, entry = reader
    fill, used, mask, table = read(obj)
    if used != len(obj) or mask + 1 != set_table_size(obj):
        return None
    entries = string_at(table, (mask + 1) * entry.size)
    if read(obj) != (fill, used, mask, table):
        return None
    where = {}
    for slot, (key, _hash) in enumerate(entry.iter_unpack(entries)):
        if key:
            where[key] = slot
    slots = tuple(where.get(id(member), -1) for member in obj)
    return None if -1 in slots else slots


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
        slots = set_slots(obj, _SET_TABLE_READER) if _SET_TABLE_READER else None
        known = reply.sets[id(obj)] = ("set", tuple(obj), set_table_size(obj), slots)
    return known

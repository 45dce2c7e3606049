# ---- sets in their order ---------------------------------------------------
#
# A set iterates in the order of its hash table, which its history decides
# (the size the table grew to, where members landed as others came and
# went). Pickled, a set is built afresh from its members and may iterate
# otherwise: a set of the reply travels as its members in its order with
# the size of its table, and the caller builds one that iterates so.

_SET_SIZE = set().__sizeof__()
# A table entry's size: five members grow a set to 32 slots.
_SET_ENTRY = (set(range(5)).__sizeof__() - _SET_SIZE) // 32


def set_table_size(obj):
    """The number of slots of a set's table."""
    extra = obj.__sizeof__() - _SET_SIZE
    return 8 if extra <= 0 else extra // _SET_ENTRY


def set_id(obj, reply):
    """The persistent id of a set of the reply: ("set", its members in its
    order, the size of its table), the same object each time the reply
    names the set, so that the caller builds one set for it; None for a
    set of fewer than two members, which iterates one way only."""
    if len(obj) < 2:
        return None
    known = reply.sets.get(id(obj))
    if known is None:
        known = reply.sets[id(obj)] = ("set", tuple(obj), set_table_size(obj))
    return known

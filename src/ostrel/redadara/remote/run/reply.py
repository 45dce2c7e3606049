# ---- the reply ------------------------------------------------------------

class _Reply:
    """What the reply's pickling shares: the call's own objects (`refs`),
    pickled as persistent ids, but for the one a `_Held` is sending by
    value (`by_value`), and views of their arrays (`arrays`, indexed when
    first asked); the objects of the state the call reaches (`places`, or
    None), pickled as their places; the ids of the reply's own containers
    and of what its events hold (`envelope`), which are never the
    program's; the sets sent with their order (`sets`, see set_id); the
    atoms sent as their places (`atoms`, id -> persistent id, the same one
    at each mention), whose values travel inside those ids (`bare`, the
    ids of the values not yet met there); and of the reply's own arrays
    (see array_id): the ids of those that own their memory (`owners`), of
    those whose views went first as arrays of their own (`pending_owners`,
    and `redo` once such an array came after them), of the arrays that
    carry another's elements (`array_data`), and the arrays sent by a
    persistent id (`arrays_sent`, id -> (number, array, its data))."""

    __slots__ = ("refs", "by_value", "places", "envelope", "arrays", "sets", "atoms", "bare",
                 "owners", "pending_owners", "redo", "array_data", "arrays_sent")

    def __init__(self, refs, places=None):
        self.refs, self.by_value, self.places, self.envelope = refs, None, places, set()
        self.arrays, self.sets, self.atoms, self.bare = None, {}, {}, set()
        self.owners, self.pending_owners, self.redo = set(), set(), False
        self.array_data, self.arrays_sent = set(), {}


class _Held:
    """An argument's own state, sent by value where every other mention of
    the object is a reference to the caller's; it loads as a 1-tuple, or
    for an array with what its pickling leaves behind as (array,
    own_array_state)."""

    def __init__(self, value, reply):
        self.value, self.reply = value, reply

    def __reduce__(self):
        reply = self.reply
        if flat(self.value, reply.refs):
            try:  # the whole of it in one plain pickle, member by member no more
                pickled = (pickle.dumps((self.value,), 5),)
                reply.envelope.add(id(pickled))
                return pickle.loads, pickled
            except Exception:
                pass
        reply.by_value = self.value
        state = own_array_state(self.value)
        held = ((self.value,) if state is None else (self.value, state),)
        reply.envelope.update((id(held), id(held[0])))
        if state is not None:  # the attributes' values stay what they are
            reply.envelope.update((id(state), id(state[0])))
        return tuple, held


def _envelope(content):
    """The ids of the reply's own objects: the content, its entries with
    their kinds, digests and attribute names, its events and what they hold
    (their texts, a record and its attributes), which are the run's own."""
    _, entries, keyword_entries, events = content
    own = [content, entries, keyword_entries, events, *events]
    for event in events:
        own += event
        if event[0] == "log":
            own += vars(event[1]).values()
    for entry in (*entries, *keyword_entries.values()):
        if entry is not None:
            own += (entry, *entry)  # its kind and digests too
            if entry[0] == "attrs":
                own += (*entry[1].values(), *entry[1], *entry[2])
                for change in entry[1].values():
                    own += change[:1] + change[2:]  # all but the value
    return set(map(id, own))


def _persistent_id(self, obj):
    reply = self.reply
    kind = type(obj)
    # Numbers are never the call's own (see argument_refs).
    ref = None if kind in _UNNAMED else reply.refs.get(id(obj))
    if ref is not None:
        if obj is reply.by_value:
            reply.by_value = None
            return None
        return ref
    if id(obj) in reply.envelope or kind is _Held:
        return None
    if kind in _ATOM_TYPES and (reply.places is None or id(obj) not in reply.places.atom_ids()):
        return None  # most of a reply: numbers and strings of the call's making
    if reply.places is not None:
        if id(obj) in reply.bare:  # an atom's value, inside its own persistent id
            reply.bare.discard(id(obj))
            return None
        place = reply.atoms.get(id(obj))
        if place is not None:
            return place
        place = reached_place(obj, reply.places)
        if place is not None:
            _hold_id(place, reply)
            return place
    if kind is set:
        return set_id(obj, reply)
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(obj, numpy.ndarray):
        return argument_view(obj, reply) or array_id(obj, reply, numpy)
    return None


def _hold_id(pid, reply):
    """What a persistent id of a place holds (its kind, steps and keys, a
    class's name, a dtype) is the reply's own: never a place itself, which
    the id would hold again. An atom's value inside its id is met there
    once by value (`bare`); the same id stands for it at its other
    mentions."""
    own = [pid, *pid[:2], *pid[1]] if type(pid[1]) is tuple else [pid, *pid[:2]]
    if pid[0] == "atom":
        reply.atoms[id(pid[2])] = pid
        reply.bare.add(id(pid[2]))
    else:
        own += pid[2:]
    reply.envelope.update(map(id, own))


class _PlainReplyPickler(pickle.Pickler):
    persistent_id = _persistent_id

    def reducer_override(self, obj):
        return slotted_reduction(obj, 5)


_cloud_reply_picklers = {}  # cloudpickle's Pickler -> the reply pickler made on it


def _cloud_reply_pickler():
    import cloudpickle
    base = cloudpickle.Pickler
    made = _cloud_reply_picklers.get(base)
    if made is None:
        def reducer_override(self, obj):
            reduced = slotted_reduction(obj, 5)
            return base.reducer_override(self, obj) if reduced is NotImplemented else reduced

        made = _cloud_reply_picklers[base] = type(
            "CloudReplyPickler", (base,),
            {"persistent_id": _persistent_id, "reducer_override": reducer_override})
    return made


# (module, qualified name) of the functions whose replies the plain pickler
# could not take: theirs go to cloudpickle at once.
_by_cloudpickle = set()


def _without_references(content, refs, places):
    """Whether no object of the reply can travel as a reference (see
    _persistent_id): no events, a result that is a number or an atom of
    its own (not one of the state the call reaches), and argument entries
    that are plain values sent whole, under names that are none of the
    call's objects. Most replies are such."""
    result, entries, keyword_entries, events = content
    if events:
        return False
    kind = type(result)
    if kind not in _UNNAMED and (kind not in _ATOM_TYPES or id(result) in refs):
        return False
    if places is not None and not shared_atom(result) and id(result) in places.atom_ids():
        return False
    for entry in (*entries, *keyword_entries.values()):
        if entry is not None and (entry[0] != "whole" or not flat(entry[1].value, refs)):
            return False
    # What the reply holds besides: its own containers, fresh digests and
    # "whole", and pickle.loads, which loads the held values.
    return refs.keys().isdisjoint((*map(id, keyword_entries), id(pickle.loads)))


def _pickle_reply(content, reply, func):
    """The reply's bytes and out-of-band buffers. A reply that names nothing
    by reference goes through the plain pickler without asking it about
    each object; else the plain pickler takes it at a fraction of
    cloudpickle's cost where all it names by reference is found here as
    the same object, as it is on the caller's side; else cloudpickle,
    which sends by value what only the call had (the program's classes and
    functions shipped with it, lambdas)."""
    if _without_references(content, reply.refs, reply.places):
        buffers = []
        payload = pickle.dumps(content, 5, buffer_callback=lambda b: buffers.append(buffer_holder(b)))
        return payload, buffers
    reply.envelope.update(_envelope(content))
    key = (getattr(func, "__module__", None), getattr(func, "__qualname__", None))
    makers = (_cloud_reply_pickler,) if key in _by_cloudpickle else \
        (lambda: _PlainReplyPickler, _cloud_reply_pickler)
    for make in makers:
        try:
            return _dump_reply(make(), content, reply)
        except Exception:
            if make is _cloud_reply_pickler:
                raise
            _by_cloudpickle.add(key)


def _dump_reply(pickler_class, content, reply):
    """The reply's bytes and out-of-band buffers, pickled by `pickler_class`;
    pickled again, knowing the arrays it holds, when the view of an array
    went before that array (and so as an array of its own)."""
    owners = set()
    for _ in range(2):
        out, buffers = io.BytesIO(), []
        # The buffers as they are: a writable one loads as a writable buffer.
        pickler = pickler_class(out, protocol=5,
                                buffer_callback=lambda b: buffers.append(buffer_holder(b)))
        pickler.reply, reply.by_value = reply, None
        # Each attempt names what it sends afresh: the ids of the last are
        # none of this pickle's.
        reply.sets, reply.atoms, reply.bare = {}, {}, set()
        reply.owners, reply.pending_owners, reply.redo = set(owners), set(), False
        reply.array_data, reply.arrays_sent = set(), {}
        try:
            pickler.dump(content)
        finally:
            # The held entries in the memo refer to the reply: let go of the
            # call's objects now, not at the next garbage collection.
            pickler.clear_memo()
        if not reply.redo:
            break
        owners = reply.owners
    return out.getvalue(), buffers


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
                          for name, member in instance_attributes(value).items()}
        seen[key] = (ref_digest(value, refs, digests), attributes)
    return seen


def _entry(value, seen, refs, digests, reply, convert):
    """How one argument ended (see the module's text)."""
    own, attributes = seen
    if attributes is None:
        value = convert(value)
        after = ref_digest(value, refs, digests)
        return None if after == own else ("whole", _Held(value, reply), after, own)
    namespace = instance_attributes(value)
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
    return ("attrs", changes, deleted, after, own)


def _events(events):
    """The events as they travel (see the module's text)."""
    out = []
    for event in events:
        kind = event[0]
        if kind == "text":
            out.append((kind, event[1], "".join(event[2])))
        elif kind == "bytes":
            out.append((kind, event[1], b"".join(event[2])))
        elif kind == "flush":
            out.append(event)
        elif kind == "warning":
            message = event[1]
            out.append(("warning", str(message.message), message.category,
                        _shipped(message.filename, event[2]), message.lineno, event[3]))
        elif kind == "log":
            _, record, module, frames, offset = event
            record.pathname = _shipped(record.pathname, module)
            out.append(("log", record, offset, frames))
        else:
            raise ValueError(f"an event of no known kind: {kind!r}")
    return out

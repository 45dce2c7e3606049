# ---- the reply ------------------------------------------------------------

class _Reply:
    """What the reply's pickling shares: the call's own objects (`refs`),
    pickled as persistent ids, but for the one a `_Held` is sending by
    value (`by_value`); the objects of the state the call reaches
    (`places`, or None), pickled as their places; and the ids of the
    reply's own containers (`envelope`), which are never the program's."""

    __slots__ = ("refs", "by_value", "places", "envelope")

    def __init__(self, refs, places=None):
        self.refs, self.by_value, self.places, self.envelope = refs, None, places, set()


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
    """The ids of the reply's own containers: the content, its entries and
    events."""
    _, entries, keyword_entries, events = content
    own = [content, entries, keyword_entries, events, *events]
    for entry in (*entries, *keyword_entries.values()):
        if entry is not None:
            own.append(entry)
            if entry[0] == "attrs":
                own += (entry[1], entry[2], *entry[1].values())
    return set(map(id, own))


def _persistent_id(self, obj):
    kind = type(obj)
    if kind in _UNNAMED:  # numbers and None: no one's own, and never placed
        return None
    reply = self.reply
    ref = reply.refs.get(id(obj))
    if ref is None:
        if kind in _UNPLACED or reply.places is None or id(obj) in reply.envelope \
                or kind is _Held:
            return None
        return reached_place(obj, reply.places)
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


def _without_references(content, refs):
    """Whether no object of the reply can travel as a reference (see
    _persistent_id): no events, a result that is a number or an atom of
    its own, and argument entries that are plain values sent whole, under
    names that are none of the call's objects. Most replies are such."""
    result, entries, keyword_entries, events = content
    if events:
        return False
    kind = type(result)
    if kind not in _UNNAMED and (kind not in _ATOM_TYPES or id(result) in refs):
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
    if _without_references(content, reply.refs):
        buffers = []
        return pickle.dumps(content, 5, buffer_callback=buffers.append), buffers
    reply.envelope.update(_envelope(content))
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
        return None if after == own else ("whole", _Held(value, reply), after, own)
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
    return ("attrs", changes, deleted, after, own)


def _events(events, above):
    """The events as they travel (see the module's text). `above` is the
    frame that called the run."""
    out, sites = [], None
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
            if sites is None:
                sites = _call_sites(above)
            site = (message.filename, message.lineno) in sites or message.filename == RUN_FILENAME
            out.append(("warning", str(message.message), message.category,
                        _shipped(message.filename, event[2]), message.lineno, site))
        elif kind == "log":
            _, record, module, frames, offset = event
            record.pathname = _shipped(record.pathname, module)
            out.append(("log", record, offset, frames))
        else:
            raise ValueError(f"an event of no known kind: {kind!r}")
    return out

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
    the object is a reference to the caller's; it loads as a 1-tuple, or
    for an array with what its pickling leaves behind as (array,
    own_array_state)."""

    def __init__(self, value, reply):
        self.value, self.reply = value, reply

    def __reduce__(self):
        if flat(self.value, self.reply.refs):
            try:  # the whole of it in one plain pickle, member by member no more
                return pickle.loads, (pickle.dumps((self.value,), 5),)
            except Exception:
                pass
        self.reply.by_value = self.value
        state = own_array_state(self.value)
        return tuple, ((self.value,) if state is None else (self.value, state),)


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



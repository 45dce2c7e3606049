# ---- arrays that own their memory ---------------------------------------------
#
# An array the program makes owns its memory. Loaded from a pickle, numpy
# builds it over the buffer that carried it (a bytearray, the pickle's own
# bytes): it shows a base and cannot be resized. Every array that crosses
# ends as one that owns its memory, with its class, dtype, layout, writeable
# flag and a subclass's own attributes. A transport that receives an
# array's bytes straight into a new array of its own hands that array over,
# and it is taken as it is; any other buffer is copied once into a new
# array. Views among what a call returns stay views of one another (see
# array_id).

def owned_copy(array):
    """A copy of `array` that owns its memory: of its class, laid out in the
    same axis order, with its writeable flag and a subclass's own
    attributes."""
    made = array.copy(order="K")
    state = own_array_state(array)
    if state is not None:
        set_array_state(made, state)
    return made


def _owns(array):
    return array.base is None and array.flags.owndata


def _c_ordered(array):
    """A C-contiguous view of the memory of an array whose elements are
    dense in it (in any axis order), or None."""
    if array.flags.c_contiguous:
        return array
    if array.flags.f_contiguous:
        return array.T
    axes = sorted(range(array.ndim), key=lambda axis: -array.strides[axis])
    view = array.transpose(axes)
    return view if view.flags.c_contiguous else None


def owned_frombuffer(frombuffer, taken, buf, dtype, shape, order, *axis_order):
    """numpy's `_frombuffer` (given) for a reply loaded here: the array that
    a transport made of the buffer when it is already that array and owns
    its memory, else one that owns a copy of it. `taken`: the ids of the
    buffers this load took as they are (one taken twice would be one array
    in two places)."""
    numpy = sys.modules["numpy"]
    array = type(buf) is numpy.ndarray
    own = array and _owns(buf) and id(buf) not in taken
    memory = _c_ordered(buf) if array else None  # an array reads as its memory does
    made = frombuffer(buf if memory is None else memory, dtype, shape, order, *axis_order)
    if (own and buf.dtype == made.dtype and buf.dtype.descr == made.dtype.descr
            and buf.shape == made.shape and buf.strides == made.strides
            and buf.__array_interface__["data"][0] == made.__array_interface__["data"][0]):
        taken.add(id(buf))
        return buf
    return owned_copy(made)


def arrived_array(data, cls, state):
    """The array of an ("array", data, class, state) reply id (see
    array_id): `data` holds its elements, as an array of numpy's own class;
    `cls` is its class when that is a subclass, `state` what pickling it
    would leave behind (own_array_state)."""
    numpy = sys.modules["numpy"]
    if cls is None:
        made = data if _owns(data) else owned_copy(data)
    else:
        # empty_like keeps the class and the axis order; the copy goes in
        # through numpy's own class, which runs none of the subclass's code.
        made = numpy.empty_like(data.view(cls), order="K", subok=True)
        numpy.copyto(numpy.ndarray.view(made, numpy.ndarray), data, casting="no")
    if state is not None:
        set_array_state(made, state)
    return made


def _masked(obj):
    """Whether `obj` is a masked array (none is while numpy.ma, which numpy
    loads only when asked, is not loaded)."""
    ma = sys.modules.get("numpy.ma")
    return ma is not None and isinstance(obj, ma.MaskedArray)


def _kept_whole(obj, numpy):
    """Whether numpy's own pickling of the array `obj` is its whole state:
    an array of objects (its elements are pickled one by one), of an empty
    dtype, a masked array, or of a subclass that pickles itself."""
    cls = type(obj)
    return (obj.dtype.hasobject or not obj.dtype.itemsize or _masked(obj)
            or (cls is not numpy.ndarray and (cls.__reduce_ex__ is not numpy.ndarray.__reduce_ex__
                                              or cls.__reduce__ is not numpy.ndarray.__reduce__)))


# An array of at most this many bytes goes inside the reply, by its bytes and
# atoms that describe it: one out of band would cost each a buffer's passage,
# and numpy's other pickling many more objects to pickle.
SMALL_ARRAY_BYTES = 4096
# The kinds of dtype that its name (dtype.str) says whole.
_BY_NAME_KINDS = frozenset("biufcmMSU")


def small_array(data, dtype, order, *shape):
    """The array of a ("small array", bytes, dtype name, order, *shape)
    reply id (see array_id), owning its memory."""
    numpy = sys.modules["numpy"]
    return numpy.frombuffer(data, dtype).reshape(shape, order=order).copy(order)


def array_id(obj, reply, numpy):
    """The persistent id of a numpy array of the reply, or None for one that
    numpy pickles as it is: one of numpy's own class whose bytes lie in C or
    Fortran order travels as numpy sends it (its bytes out of band). Others
    go as ("array", data, class, state): `data` an array of numpy's own
    class with the same elements in one of those layouts, the class of a
    subclass, and what pickling would leave behind of it (own_array_state);
    a small one as ("small array", ...) (see SMALL_ARRAY_BYTES). The same
    array met again is ("array again", its number). A view of an
    array that the reply holds as well goes as a view of it (see view_id);
    one whose array the reply does not hold goes as an array of its own."""
    if id(obj) in reply.array_data or _kept_whole(obj, numpy):
        return None
    sent = reply.arrays_sent.get(id(obj))
    if sent is not None:
        return ("array again", sent[0])
    exact = type(obj) is numpy.ndarray
    # (Dates and times export no buffer for a view to be made on.)
    if exact and type(obj.base) is numpy.ndarray and obj.dtype.kind not in "mM":
        owner = _owner(obj, numpy)
        if id(owner) in reply.owners:
            found = view_id(obj, ((owner, owner),))
            if found is not None:
                return found
        reply.pending_owners.add(id(owner))
    elif exact and type(obj.base) is not numpy.ndarray:
        reply.owners.add(id(obj))
        if id(obj) in reply.pending_owners:  # its view went first as a copy
            reply.redo = True
    contiguous = obj.flags.c_contiguous or obj.flags.f_contiguous
    # (One whose axes lie in another order in memory keeps it as numpy sends it.)
    if (exact and 0 < obj.nbytes <= SMALL_ARRAY_BYTES and obj.dtype.kind in _BY_NAME_KINDS
            and obj.flags.writeable and (contiguous or _c_ordered(obj) is None)):
        order = "F" if obj.flags.f_contiguous and not obj.flags.c_contiguous else "C"
        reply.arrays_sent[id(obj)] = (len(reply.arrays_sent), obj, None)
        return ("small array", obj.tobytes(order), obj.dtype.str, order, *obj.shape)
    if exact and contiguous and obj.dtype.kind not in "mM":
        return None
    data = numpy.ndarray.view(obj, numpy.ndarray)
    if not contiguous:
        data = data.copy(order="K")
    reply.array_data.add(id(data))
    reply.arrays_sent[id(obj)] = (len(reply.arrays_sent), obj, data)
    return ("array", data, None if exact else type(obj), own_array_state(obj))


def buffer_holder(buffer):
    """What a reply lists for one of its out-of-band buffers: the array whose
    memory it is, when numpy handed its own array over (a transport can
    then receive it into a new array), else the buffer itself."""
    try:
        raw = buffer.raw()
    except BufferError:  # not contiguous: no array of numpy's
        return buffer
    with raw:
        exporter = raw.obj
        numpy = sys.modules.get("numpy")
        if numpy is None or type(exporter) is not numpy.ndarray or raw.nbytes != exporter.nbytes:
            return buffer
        # numpy hands over an array in Fortran or another axis order as a
        # C-ordered view of it: the array itself goes, as it lies.
        base = exporter.base
        if (type(base) is numpy.ndarray and base.nbytes == exporter.nbytes
                and base.__array_interface__["data"][0] == exporter.__array_interface__["data"][0]):
            return base
        return exporter


def loaded_over_buffers(refs):
    """Whether a numpy array among the call's objects (see argument_refs)
    does not own its memory: it was loaded over the buffer that carried
    it (see owning_arguments)."""
    numpy = sys.modules.get("numpy")
    return numpy is not None and any(
        isinstance(obj, numpy.ndarray) and not _owns(obj) and not _masked(obj)
        for obj in refs.objects.values())


def owning_arguments(args, kwargs):
    """The call's arguments with each numpy array among them and among the
    attributes of its instance arguments that does not own its memory (it
    was loaded over the buffer that carried it) replaced by one that owns a
    copy; `kwargs` is changed in place, the positional ones come back as a
    new tuple when one of them was replaced."""
    numpy = sys.modules.get("numpy")
    if numpy is None:
        return args
    copies = {}

    def owned(value):
        if not isinstance(value, numpy.ndarray) or _owns(value) or _masked(value):
            return value
        made = copies.get(id(value))
        if made is None:
            made = copies[id(value)] = owned_copy(value)
        return made

    for value in (*args, *kwargs.values()):
        if type(value) not in _ATOM_TYPES and not whole(value) and not is_atom(value):
            for name, member in list(instance_attributes(value).items()):
                if owned(member) is not member:
                    setattr(value, name, owned(member))
    for name, value in kwargs.items():
        kwargs[name] = owned(value)
    replaced = tuple(map(owned, args))
    return args if all(new is old for new, old in zip(replaced, args)) else replaced

# ---- file arguments under their own names -------------------------------

# A file or directory argument arrives as a carrier of ostrel.stowage, which
# would write its content out into a temporary directory of its own and be
# that path. A carrier of a relative name keeps the name as the program gave
# it (`_given_name`, a str or a path): the run writes such a content out
# under that very name in a scratch folder, makes the folder the call's
# working directory, and hands the function the name itself, so that what
# it prints or returns of the name is the program's. Names that would not
# stay inside the folder (a ".." component) are left to the carrier.

_CARRIERS = frozenset({"_RemoteFile", "_RemoteDir"})


def _is_carrier(kind):
    return kind.__qualname__ in _CARRIERS and kind.__module__ == "ostrel.stowage"


def _given_name(obj):
    """The relative name a carrier stands for, or None: for any other
    object, and for a carrier of an absolute name."""
    if not _is_carrier(type(obj)):
        return None
    return getattr(obj, "__dict__", {}).get("_given_name")


def _place(scratch, given):
    """Where the relative name `given` points below `scratch`, or None when
    it is no such name: absolute, empty, with a ".." component, or not a
    text path."""
    try:
        text = os.fspath(given)
    except TypeError:
        return None
    if not isinstance(text, str) or not text or os.path.isabs(text) or "\0" in text:
        return None
    separators = {os.sep, os.altsep or os.sep, "/"}
    for separator in separators:
        text = text.replace(separator, "/")
    if ".." in text.split("/"):
        return None
    place = os.path.normpath(os.path.join(scratch, text))
    return place if place == scratch or place.startswith(scratch + os.sep) else None


def _write_out(carrier, place, scratch):
    """Writes the carrier's content at `place`: a file's bytes, or a
    directory's archive extracted there (zipfile keeps members inside).
    False when the place cannot be used (a component of it is a file, or a
    link would lead out of the folder)."""
    is_file = "_filename" in carrier.__dict__
    parent = os.path.dirname(place) if is_file else place
    try:
        os.makedirs(parent, exist_ok=True)
    except OSError:
        return False
    real = os.path.realpath(scratch)
    inside = os.path.realpath(parent)
    if inside != real and not inside.startswith(real + os.sep):
        return False
    try:
        if is_file:
            with open(place, "wb") as out:
                out.write(carrier._data)
        else:
            import zipfile
            with zipfile.ZipFile(io.BytesIO(carrier._data)) as archive:
                archive.extractall(place)
    except Exception:  # the carrier's own write-out, when asked, says why
        return False
    return True


def _carried(args, kwargs):
    """[(carrier, name)] for each carrier of a relative name among the
    arguments and the items of their plain lists, tuples and dicts, where
    the walk that made the carriers looks."""
    found = []
    for value in (*args, *kwargs.values()):
        kind = type(value)
        items = value.values() if kind is dict else value if kind in (list, tuple) else (value,)
        # Asked of each kind of item once: most hold no carrier at all.
        if not any(map(_is_carrier, set(map(type, items)))):
            continue
        for item in items:
            name = _given_name(item)
            if name is not None:
                found.append((item, name))
    return found


def _named(value, placed):
    """An argument with the carriers in `placed` (id -> name) replaced by
    their names: itself, a list or dict changed in place (the worker's own
    copies), or a new tuple."""
    name = placed.get(id(value))
    if name is not None:
        return name
    kind = type(value)
    if kind is list or kind is dict:
        for key, item in list(value.items() if kind is dict else enumerate(value)):
            if id(item) in placed:
                value[key] = placed[id(item)]
    elif kind is tuple and any(id(item) in placed for item in value):
        return tuple(placed.get(id(item), item) for item in value)
    return value


def named_files(args, kwargs):
    """(args, kwargs, scratch): the call's arguments with each carrier of a
    relative name replaced by that name, its content written out under it
    in the new folder `scratch` (None when there is none). Directories are
    written before files, the outer before the inner, so that a file
    argument lying in a directory argument finds its place there."""
    found = _carried(args, kwargs)
    if not found:
        return args, kwargs, None
    import tempfile
    scratch = tempfile.mkdtemp(prefix="ostrel_call_")
    placed = {}
    # Files after directories; directories by how deep they lie.
    places = [(carrier, name, _place(scratch, name)) for carrier, name in found]
    for carrier, name, place in sorted(
            (entry for entry in places if entry[2] is not None),
            key=lambda entry: ("_filename" in entry[0].__dict__, entry[2].count(os.sep))):
        if _write_out(carrier, place, scratch):
            placed[id(carrier)] = name
    if not placed:
        remove_scratch(scratch)
        return args, kwargs, None
    return (tuple(_named(value, placed) for value in args),
            {key: _named(value, placed) for key, value in kwargs.items()}, scratch)


def remove_scratch(scratch):
    """Removes a call's scratch folder, what the call left in it too."""
    if scratch is not None:
        import shutil
        shutil.rmtree(scratch, ignore_errors=True)

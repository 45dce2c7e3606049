# ---- what the call shows of itself ------------------------------------------
#
# The call runs as the caller's: on a thread of the caller's thread's name
# and, where the caller sends the program's files (`own`, see
# as_the_caller: it does where they format tracebacks or read source), with
# its code named by those files (cloudpickle names the file of code it
# ships by value "<dynamic-code>") and their lines in linecache, so that a
# traceback formatted there shows the program's lines.

# Members looked at inside the containers of the program's globals for the
# functions kept there.
_CODE_SCAN_CAP = 256


def _renamed(code, filename):
    """`code` and the code nested in it under `filename`."""
    consts = tuple(_renamed(c, filename) if type(c) is types.CodeType else c
                   for c in code.co_consts)
    return code.replace(co_filename=filename, co_consts=consts)


def _give_file(function):
    """Names the file of a function shipped by value as its module's."""
    code = function.__code__
    filename = function.__globals__.get("__file__")
    if code.co_filename == DYNAMIC_CODE and isinstance(filename, str):
        function.__code__ = _renamed(code, filename)


def name_shipped_code(func, args, kwargs):
    """Gives every function shipped by value that the call reaches (the
    function, the functions and classes its globals, closure cells and
    defaults hold, the functions kept in their lists, tuples and dicts, and
    the arguments' classes) its program's file name: tracebacks, frames,
    warnings and records made in the call name the program's files."""
    queue = [func, *(kind for kind in map(type, (*args, *kwargs.values()))
                     if not _builtin_class(kind))]
    seen = set()
    while queue:
        obj = queue.pop()
        if id(obj) in seen or not _by_value_callable(obj):
            continue
        seen.add(id(obj))
        if isinstance(obj, type):
            queue += obj.__bases__
            for value in list(vars(obj).values()):
                kind = type(value)
                queue.append(value.__func__ if kind is staticmethod or kind is classmethod
                             else value.fget if kind is property else value)
            continue
        _give_file(obj)
        # Not the module's own entries (its builtins among them).
        held = [value for name, value in list(obj.__globals__.items())
                if not (name[:2] == "__" and name[-2:] == "__")]
        held += (*(obj.__defaults__ or ()), *(obj.__kwdefaults__ or {}).values())
        for cell in obj.__closure__ or ():
            try:
                held.append(cell.cell_contents)
            except ValueError:  # a cell not filled yet
                pass
        for value in held:
            kind = type(value)
            if kind is list or kind is tuple or kind is dict:
                members = value.values() if kind is dict else value
                queue.extend(m for _, m in zip(range(_CODE_SCAN_CAP), members)
                             if type(m) is _FUNCTION)
            elif kind is _FUNCTION or isinstance(value, type):
                queue.append(value)


def _show_sources(files):
    """Puts the program's files (`files`, (name, text)) in linecache, where
    traceback and inspect look for lines, over any file of that name here.
    Returns what puts linecache back."""
    import linecache
    cache = linecache.cache
    held = {name: cache.get(name) for name, _ in files}
    for name, text in files:
        # No time of change: linecache.checkcache leaves it as it is.
        cache[name] = (len(text), None, _lines_of(text), name)

    def restore():
        for name, entry in held.items():
            if entry is None:
                cache.pop(name, None)
            else:
                cache[name] = entry
    return restore


_last_lines = (None, None)  # (text, its lines) of the last file shown


def _lines_of(text):
    global _last_lines
    if _last_lines[0] != text:
        _last_lines = (text, text.splitlines(True))
    return _last_lines[1]


def as_the_caller(func, args, kwargs, own):
    """Makes the call show itself as the caller's (`own`: the calling
    thread's name and the program's files, see _show_sources); returns what
    puts the worker's own back."""
    if not own:
        return lambda: None
    thread_name, files = own
    restore = _show_sources(files)
    if files:
        name_shipped_code(func, args, kwargs)
    import threading
    thread = threading.current_thread()
    worker_name = thread.name
    thread.name = thread_name

    def put_back():
        thread.name = worker_name
        restore()
    return put_back

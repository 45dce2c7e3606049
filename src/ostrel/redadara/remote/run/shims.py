"""The remote shims: small functions that travel by value with the user's
function and run around it on the remote worker, which has no `ostrel`.

Run once into the namespace of `ostrel.redadara` at import. Each factory
returns a new function that closes over nothing and names no global of the
module. The capture shims carry the remote run (remote_run.py) as its gzip
stream (it travels with every call), compiled once per worker process into
a module of its own: at import, the placeholders below are replaced by that
module's name (in the text) and the stream (in the compiled code).
The few lines that load it stand in each shim that needs it, since a shim
may name nothing outside itself. The factories' return annotations are text,
since the module binds the typing names only when they are first read.
"""


def _identity_factory() -> "Callable[..., Any]":  # noqa: F821 (the module's own names)
    def identity(func):
        return func
    return identity


def _capture_shim() -> "Callable[..., Any]":  # noqa: F821
    def capture(_f, _a, _k, _c=None, _x=None, _o=None):
        import sys
        run = sys.modules.get("@RUN_MODULE@")
        if run is None:
            import types
            import zlib
            run = types.ModuleType("@RUN_MODULE@")
            exec(compile(zlib.decompress(b"@RUN_PACKED@", 31), "<ostrel remote run>", "exec"),
                 run.__dict__)
            run = sys.modules.setdefault("@RUN_MODULE@", run)
        return run.capture(_f, _a, _k, _c, False, _x, _o)
    return capture


def _call_shim() -> "Callable[..., Any]":  # noqa: F821
    def call(_f, _a, _k):
        return _f(*_a, **_k)
    return call


def _sanitize_capture_shim() -> "Callable[..., Any]":  # noqa: F821
    def capture(_f, _a, _k, _c=None, _x=None, _o=None):
        import sys
        run = sys.modules.get("@RUN_MODULE@")
        if run is None:
            import types
            import zlib
            run = types.ModuleType("@RUN_MODULE@")
            exec(compile(zlib.decompress(b"@RUN_PACKED@", 31), "<ostrel remote run>", "exec"),
                 run.__dict__)
            run = sys.modules.setdefault("@RUN_MODULE@", run)
        return run.capture(_f, _a, _k, _c, True, _x, _o)
    return capture


def _sanitize_call_shim() -> "Callable[..., Any]":  # noqa: F821
    def call(_f, _a, _k):
        r = _f(*_a, **_k)
        import sys
        run = sys.modules.get("@RUN_MODULE@")
        if run is None:
            import types
            import zlib
            run = types.ModuleType("@RUN_MODULE@")
            exec(compile(zlib.decompress(b"@RUN_PACKED@", 31), "<ostrel remote run>", "exec"),
                 run.__dict__)
            run = sys.modules.setdefault("@RUN_MODULE@", run)
        return run.cpu_copy(sys.modules.get("torch"))(r)
    return call


_identity = _identity_factory()
_capture = _capture_shim()
_call = _call_shim()

// The remote shims: small functions that travel by value with the user's
// function and run around it on the remote worker, which has no `ostrel`
// installed. They must be real Python functions for cloudpickle to ship
// them, so they are the module's only Python source, compiled at import.

#include <string>

#include "prelude.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

// The converter of the sanitising shims: CUDA results come back as CPU
// objects and containers are rebuilt as plain ones. It is spliced into each
// of them, since a shim may name no global of this module.
constexpr const char* kConverter = R"PY(
        import sys
        _t = sys.modules.get("torch")
        _path = set()

        def _mv(o):
            try:
                if _t is not None and isinstance(o, _t.Tensor) and o.is_cuda:
                    return o.detach().cpu()
                if _t is not None and isinstance(o, _t.nn.Module):
                    return o.cpu()
            except Exception:
                return o
            if not isinstance(o, (list, tuple, dict)):
                return o
            # The containers being rebuilt: one met again contains itself.
            if id(o) in _path:
                raise ValueError("cannot convert a container that contains itself")
            _path.add(id(o))
            try:
                if isinstance(o, list):
                    return [_mv(x) for x in o]
                if isinstance(o, tuple):
                    return tuple(_mv(x) for x in o)
                return {k: _mv(v) for k, v in o.items()}
            finally:
                _path.discard(id(o))
)PY";

// The capture shims leave out of their reply the arguments the call did not
// change: an array or a bytearray whose bytes and layout are as before, and
// such attributes of an instance argument. Each stands there as None, which
// no argument of those kinds can be, and the write-back passes it over: a
// large array the call only read crosses the wire once. What cannot be told
// (any other object, an array of objects, a strided view) comes back whole.
// An argument the result or another argument holds at its top level comes
// back too, so that the caller gets its own object there; an instance's
// attributes are left out only when the result is a plain value or the
// instance.
constexpr const char* kUnchanged = R"PY(
        import sys
        _np = sys.modules.get("numpy")

        def _hash(view):
            import hashlib
            n = view.nbytes
            if n < (64 << 20):
                return hashlib.sha256(view).digest()
            # A large buffer in slices on several cores: hashlib lets go of
            # the interpreter while it hashes.
            import concurrent.futures, os
            workers = max(1, min(8, os.cpu_count() or 1))
            step = -(-n // workers)
            with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                return tuple(pool.map(lambda i: hashlib.sha256(view[i:i + step]).digest(),
                                      range(0, n, step)))

        def _state(o):
            try:
                if isinstance(o, bytearray):
                    return (len(o), _hash(memoryview(o)))
                if _np is None or not isinstance(o, _np.ndarray) or o.dtype.hasobject:
                    return None
                data = o if o.flags.c_contiguous else o.T if o.flags.f_contiguous else None
                if data is None:
                    return None
                return (o.shape, o.dtype.str, o.strides, _hash(memoryview(data).cast("B")))
            except Exception:
                return None

        def _attribute_states(o):
            if isinstance(o, (bytearray, list, dict, set, tuple)):
                return None
            names = getattr(o, "__dict__", None)
            if not isinstance(names, dict):
                return None
            found = {}
            for name, value in list(names.items()):
                state = _state(value)
                if state is not None:
                    found[name] = (value, state)
            return found or None

        def _states(_a, _k):
            # Nothing is told of arguments the call itself will refuse.
            if not isinstance(_a, tuple) or not isinstance(_k, dict):
                return None
            return ([(_state(o), _attribute_states(o)) for o in _a],
                    {key: (_state(v), _attribute_states(v)) for key, v in _k.items()})

        def _holds(x, o):
            if x is o:
                return True
            if isinstance(x, (list, tuple, set, frozenset)):
                return any(y is o for y in x)
            if isinstance(x, dict):
                return any(y is o for y in x.values())
            names = getattr(x, "__dict__", None)
            return isinstance(names, dict) and any(y is o for y in names.values())

        def _plain(r, o):
            return (r is None or r is o or isinstance(r, (bool, int, float, complex, str, bytes))
                    or (_np is not None and isinstance(r, _np.ndarray)))

        def _left_out(r, o, seen, others):
            state, attributes = seen
            # One the result or another argument holds comes back: the
            # caller then gets its own object there.
            if (state is not None and not _holds(r, o)
                    and not any(_holds(x, o) for x in others if x is not o)
                    and _state(o) == state):
                return None
            if attributes and _plain(r, o):
                names = getattr(o, "__dict__", None)
                for name, (value, before) in attributes.items():
                    if names.get(name) is value and _state(value) == before:
                        names[name] = None
            return o

        def _unchanged_left_out(r, _a, _k, _seen):
            if _seen is None:
                return (r, _a, _k)
            seen_a, seen_k = _seen
            others = (*_a, *_k.values())
            post_a = tuple(_left_out(r, o, s, others) for o, s in zip(_a, seen_a))
            post_k = {key: _left_out(r, v, seen_k[key], others) for key, v in _k.items()}
            if all(x is o for x, o in zip(post_a, _a)) and all(
                    post_k[key] is v for key, v in _k.items()):
                return (r, _a, _k)
            return (r, post_a, post_k)
)PY";

// The capture shims without the leaving out of unchanged arguments: for a
// call with no array or bytearray among its arguments, there is nothing to
// leave out, and the extra code would only make every call's pickle larger
// (8.5 KB against 0.7 KB). Not names of the module; the functions they make
// are named as the module's own.
std::string lean_capture_source() {
    return std::string(R"PY(
def _capture_shim():
    def capture(_f, _a, _k):
        r = _f(*_a, **_k)
        return (r, _a, _k)
    return capture


def _sanitize_capture_shim():
    def capture(_f, _a, _k):
        r = _f(*_a, **_k)
)PY") + kConverter + R"PY(
        return (_mv(r), _mv(_a), _mv(_k))
    return capture
)PY";
}

// Each factory returns a new function that closes over nothing of the
// factory and names no global of this module.
std::string shim_source() {
    return std::string(R"PY(
def _identity_factory() -> Callable[..., Any]:
    def identity(func):
        return func
    return identity


def _capture_shim() -> Callable[..., Any]:
    def capture(_f, _a, _k):
)PY") + kUnchanged + R"PY(
        _seen = _states(_a, _k)
        r = _f(*_a, **_k)
        return _unchanged_left_out(r, _a, _k, _seen)
    return capture


def _call_shim() -> Callable[..., Any]:
    def call(_f, _a, _k):
        return _f(*_a, **_k)
    return call


def _sanitize_capture_shim() -> Callable[..., Any]:
    def capture(_f, _a, _k):
)PY" + kUnchanged + R"PY(
        _seen = _states(_a, _k)
        r = _f(*_a, **_k)
        r, _a, _k = _unchanged_left_out(r, _a, _k, _seen)
)PY" + kConverter + R"PY(
        return (_mv(r), _mv(_a), _mv(_k))
    return capture


def _sanitize_call_shim() -> Callable[..., Any]:
    def call(_f, _a, _k):
        r = _f(*_a, **_k)
)PY" + kConverter + R"PY(
        return _mv(r)
    return call


_identity = _identity_factory()
_capture = _capture_shim()
_call = _call_shim()
)PY";
}

// `source` run in `namespace_`.
void run_source(const std::string& source, nb::handle namespace_) {
    nb::object code = check(Py_CompileString(source.c_str(), "<ostrel.redadara shims>", Py_file_input));
    check(PyEval_EvalCode(code.ptr(), namespace_.ptr(), namespace_.ptr()));
}

}  // namespace

void add_shims(nb::handle module) {
    nb::handle namespace_ = PyModule_GetDict(module.ptr());
    run_source(shim_source(), namespace_);
    nb::dict lean;
    lean["__name__"] = nb::getattr(module, "__name__");
    lean["__builtins__"] = nb::handle(PyEval_GetBuiltins());
    run_source(lean_capture_source(), lean);
    const char* factories[] = {"_capture_shim", "_sanitize_capture_shim"};
    for (int i = 0; i < 2; ++i) {
        module_state.made_capture[i] = nb::getattr(module, factories[i]).release().ptr();
        module_state.lean_capture[i] = nb::object(lean[factories[i]]).release().ptr();
    }
}

}  // namespace ostrel::redadara

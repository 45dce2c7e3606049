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
        r = _f(*_a, **_k)
        return (r, _a, _k)
    return capture


def _call_shim() -> Callable[..., Any]:
    def call(_f, _a, _k):
        return _f(*_a, **_k)
    return call


def _sanitize_capture_shim() -> Callable[..., Any]:
    def capture(_f, _a, _k):
        r = _f(*_a, **_k)
)PY") + kConverter + R"PY(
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

}  // namespace

void add_shims(nb::handle module) {
    nb::object code = support::check(Py_CompileString(shim_source().c_str(), "<ostrel.redadara shims>", Py_file_input));
    nb::handle namespace_ = PyModule_GetDict(module.ptr());
    support::check(PyEval_EvalCode(code.ptr(), namespace_.ptr(), namespace_.ptr()));
}

}  // namespace ostrel::redadara

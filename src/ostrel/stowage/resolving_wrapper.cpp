// The resolving wrapper runs on a remote worker that has no `ostrel`: it
// must be a real Python function for cloudpickle to ship it by value, so its
// few lines are the module's only Python source, compiled at import. It
// names no global of this module; everything it needs is imported in its
// body or held in its closure.

#include "prelude.hpp"
#include "parts.hpp"

namespace ostrel::stowage {

namespace {

constexpr const char* kSource = R"PY(
def _make_resolving_wrapper(_original_func, _arg_refs, _kwarg_refs, _api_url, _digests):
    import functools

    @functools.wraps(_original_func)
    def _resolving_wrapper(*call_args, **call_kwargs):
        import cloudpickle
        import httpx
        import hashlib
        import urllib.parse

        def _download(dk):
            # One path segment: a key must not climb out of the data store.
            if not isinstance(dk, str) or dk in ("", ".", ".."):
                raise ValueError(f"invalid data key {dk!r}")
            url = str(_api_url) + "/v1/data/" + urllib.parse.quote(dk, safe="")
            resp = httpx.get(url, timeout=600.0, follow_redirects=True)
            resp.raise_for_status()
            body = resp.content
            digest = _digests.get(dk)
            if digest is not None and hashlib.sha256(body).hexdigest() != digest:
                raise ValueError(f"data key {dk!r}: downloaded payload does not match "
                                 f"the SHA-256 digest of what was uploaded")
            return cloudpickle.loads(body)

        resolved_args = list(call_args)
        resolved_kwargs = dict(call_kwargs)
        for idx, dk in _arg_refs.items():
            resolved_args[idx] = _download(dk)
        for kw, dk in _kwarg_refs.items():
            resolved_kwargs[kw] = _download(dk)
        return _original_func(*resolved_args, **resolved_kwargs)

    return _resolving_wrapper
)PY";

}  // namespace

void add_resolving_wrapper(nb::handle module) {
    nb::object code = check(Py_CompileString(kSource, "<ostrel.stowage resolving wrapper>",
                                             Py_file_input));
    nb::handle namespace_ = PyModule_GetDict(module.ptr());
    // As exec() does: imports made inside the wrapper (the unpickler's among
    // them) find the builtins through its globals.
    check(PyDict_SetDefaultRef(namespace_.ptr(), nb::str("__builtins__").ptr(),
                               PyEval_GetBuiltins(), nullptr));
    check(PyEval_EvalCode(code.ptr(), namespace_.ptr(), namespace_.ptr()));
}

}  // namespace ostrel::stowage

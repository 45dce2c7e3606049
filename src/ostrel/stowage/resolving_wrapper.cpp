// The resolving wrapper runs on a remote worker that has no `ostrel`: it
// must be a real Python function for cloudpickle to ship it by value, so
// its source is a Python file of its own (resolving_wrapper.py), compiled
// into the module at build time and executed here at import. The decisions
// (what is uploaded, under which key, with which digest and size) are
// offload_large_args'; the wrapper only acts on what it is handed.

#include "prelude.hpp"
#include "parts.hpp"

#include "embedded/resolving_wrapper_source.hpp"

namespace ostrel::stowage {

void add_resolving_wrapper(nb::handle module) {
    nb::object code = check(Py_CompileString(embedded::resolving_wrapper_source,
                                             "<ostrel/stowage/resolving_wrapper.py>",
                                             Py_file_input));
    // A namespace of its own, as exec() gives a file: its docstring is not
    // the module's. Imports made inside the wrapper (the unpickler's among
    // them) find the builtins through these globals.
    nb::dict namespace_;
    namespace_["__name__"] = nb::getattr(module, "__name__");
    namespace_["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
    check(PyEval_EvalCode(code.ptr(), namespace_.ptr(), namespace_.ptr()));
    nb::setattr(module, "_make_resolving_wrapper", namespace_["_make_resolving_wrapper"]);
    // The uploads' requests to presigned URLs are marked with it too
    // (upload/presigned_request.hpp).
    nb::setattr(module, "_presigned_requests",
                nb::getattr(namespace_["_PresignedRequestLog"], "marker"));
}

}  // namespace ostrel::stowage

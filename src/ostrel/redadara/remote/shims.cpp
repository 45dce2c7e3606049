// The remote shims: small functions that travel by value with the user's
// function and run around it on the remote worker, which has no `ostrel`
// installed. Their Python source is shims.py, and what the capture shims
// run on the worker is remote_run.py, both compiled into this module as
// text. The capture shims carry the remote run's text and compile it once
// per worker process; this process loads the same text into a module of
// its own, so that it digests its arguments exactly as the worker does.

#include "prelude.hpp"
#include "parts.hpp"
#include "remote/remote_run.hpp"

#include "embedded/remote_run_source.hpp"
#include "embedded/shims_source.hpp"

namespace ostrel::redadara {

namespace {

// `source` compiled under `filename` and run in `namespace_`.
void run_source(nb::handle source, const char* filename, nb::handle namespace_) {
    nb::object code = check(Py_CompileStringObject(
        PyUnicode_AsUTF8(source.ptr()), nb::str(filename).ptr(), Py_file_input, nullptr, -1));
    check(PyEval_EvalCode(code.ptr(), namespace_.ptr(), namespace_.ptr()));
}

// The name the remote run's module goes by: a digest of its text, so that
// two versions of it never meet in one worker.
nb::object run_module_name(nb::handle text) {
    nb::object hashlib = nb::module_::import_("hashlib");
    nb::object digest = nb::getattr(hashlib, "sha256")(call_method(text, name<"encode">()));
    nb::object hex = call_method(digest, name<"hexdigest">());
    return nb::str("_ostrel_remote_run_") + hex[nb::slice(0, 16, 1)];
}

}  // namespace

nb::handle remote_run() { return module_state.remote_run; }

void add_shims(nb::handle module) {
    nb::object run_text = nb::str(embedded::remote_run_source);
    nb::object run_name = run_module_name(run_text);

    // This process's own copy of the remote run, for its digests.
    nb::object run = check(PyModule_NewObject(run_name.ptr()));
    run_source(run_text, "<ostrel remote run>", nb::handle(PyModule_GetDict(run.ptr())));
    module_state.remote_run = run.release().ptr();

    nb::object shims = nb::str(embedded::shims_source);
    shims = call_method(shims, name<"replace">(), nb::str("\"@RUN_SOURCE@\""),
                        nb::repr(run_text));
    shims = call_method(shims, name<"replace">(), nb::str("@RUN_MODULE@"), run_name);
    run_source(shims, "<ostrel.redadara shims>", nb::handle(PyModule_GetDict(module.ptr())));
}

}  // namespace ostrel::redadara

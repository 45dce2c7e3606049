// The remote shims: small functions that travel by value with the user's
// function and run around it on the remote worker, which has no `ostrel`
// installed. Their Python source is shims.py, and what the capture shims
// run on the worker is remote_run.py (joined from the sections beside them,
// in the order of sections.txt), both compiled into this module as text.
// The capture shims carry the remote run's text gzip-compressed and compile
// it once per worker process; this process loads the same text into a
// module of its own, so that it digests its arguments exactly as the
// worker does.

#include <cstdint>
#include <cstdio>

#include "prelude.hpp"
#include "parts.hpp"
#include "remote/run/remote_run.hpp"

#include "embedded/remote_run_packed.hpp"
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

// The name the remote run's module goes by: a digest (FNV-1a) of its text,
// so that two versions of it never meet in one worker. Made without
// importing anything: importing this module imports nothing more.
nb::object run_module_name() {
    std::uint64_t digest = 14695981039346656037ull;
    for (const char* c = embedded::remote_run_source; *c; ++c)
        digest = (digest ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "_ostrel_remote_run_%016llx",
                  static_cast<unsigned long long>(digest));
    return nb::str(name);
}

// `code` with each constant equal to `placeholder`, in it and in the code
// nested in it, replaced by `value`.
nb::object with_constant(nb::handle code, nb::handle placeholder, nb::handle value) {
    nb::object constants = nb::getattr(code, "co_consts");
    nb::list replaced;
    bool changed = false;
    for (nb::handle constant : constants) {
        bool marked = PyBytes_CheckExact(constant.ptr()) && nb::borrow(constant).equal(placeholder);
        nb::object now = PyCode_Check(constant.ptr()) ? with_constant(constant, placeholder, value)
                         : marked                     ? nb::borrow(value)
                                                      : nb::borrow(constant);
        changed |= !now.is(constant);
        replaced.append(now);
    }
    if (!changed) return nb::borrow(code);
    nb::dict changes;
    changes["co_consts"] = check(PyList_AsTuple(replaced.ptr()));
    return support::apply(nb::getattr(code, "replace"), nb::tuple(), changes);
}

}  // namespace

nb::handle remote_run() {
    // Made at its first use, not at import: its text imports modules.
    if (!module_state.remote_run) {
        nb::object run = check(PyModule_NewObject(run_module_name().ptr()));
        nb::handle namespace_(PyModule_GetDict(run.ptr()));
        // As exec() would: imports made from its code look builtins up here.
        check(PyDict_SetItemString(namespace_.ptr(), "__builtins__", PyEval_GetBuiltins()));
        run_source(nb::str(embedded::remote_run_source), "<ostrel remote run>", namespace_);
        // Running the text may let another thread in, which may have made
        // one meanwhile: the first one made stays.
        if (!module_state.remote_run) module_state.remote_run = run.release().ptr();
    }
    return module_state.remote_run;
}

void add_shims(nb::handle module) {
    constexpr const char* kFilename = "<ostrel.redadara shims>";
    nb::object shims = call_method(nb::str(embedded::shims_source), name<"replace">(),
                                   nb::str("@RUN_MODULE@"), run_module_name());
    nb::handle namespace_(PyModule_GetDict(module.ptr()));
    run_source(shims, kFilename, namespace_);
    // The gzip stream goes into the compiled shims as a constant: as a
    // literal in their text it would cost the import a parse of its repr.
    nb::object placeholder = nb::bytes("@RUN_PACKED@");
    nb::object packed = nb::bytes(embedded::remote_run_packed, sizeof embedded::remote_run_packed);
    nb::object values = check(PyDict_Values(namespace_.ptr()));
    for (nb::handle value : values) {
        if (!PyFunction_Check(value.ptr())) continue;
        nb::object code = nb::getattr(value, name<"__code__">());
        if (!nb::getattr(code, "co_filename").equal(nb::str(kFilename))) continue;
        nb::setattr(value, name<"__code__">(), with_constant(code, placeholder, packed));
    }
}

}  // namespace ostrel::redadara

// The signature key: a function's identity by code location, shared by
// every closure made from one `def`.

#include "interception/sig_key.hpp"

#include "core/replacements.hpp"
#include "parts.hpp"
#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

nb::object key_of(nb::handle func) {
    // A plain function and its code object: their fields are what the
    // attribute lookups below would read.
    if (PyFunction_Check(func.ptr())) {
        auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func.ptr()));
        if (PyCode_Check(code))
            return nb::make_tuple(nb::handle(code->co_filename), nb::handle(code->co_qualname),
                                  nb::int_(code->co_firstlineno));
    }
    // One statement per read, so the reads run left to right as Python
    // evaluates the tuple and the same error reaches the caller.
    nb::object code = attr_or(func, name<"__code__">(), Py_None);
    if (code.is_none()) {
        nb::object text = nb::repr(func);
        nb::object label = attr_or(func, name<"__name__">(), nb::str("?"));
        return nb::make_tuple(text, label, 0);
    }
    nb::object plain = nb::getattr(code, name<"co_name">());
    nb::object label = attr_or(code, name<"co_qualname">(), plain);
    nb::object filename = nb::getattr(code, name<"co_filename">());
    nb::object line = nb::getattr(code, name<"co_firstlineno">());
    return nb::make_tuple(filename, label, line);
}

nb::object sig_key_body(nb::handle, nb::handle func) { return key_of(func); }

using SigKey = support::Signed<"_sig_key", "func", sig_key_body>;

}  // namespace

nb::object sig_key(nb::handle module, nb::handle func) {
    if (globals_verdict().own_sig_key) return key_of(func);
    return support::call_global<SigKey>(module, func);
}

bool yields_key(PyObject* func, PyObject* known) {
    if (!PyFunction_Check(func) || !PyTuple_CheckExact(known) || PyTuple_GET_SIZE(known) != 3)
        return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func));
    PyObject* line = PyTuple_GET_ITEM(known, 2);
    if (!PyCode_Check(code) || PyTuple_GET_ITEM(known, 0) != code->co_filename ||
        PyTuple_GET_ITEM(known, 1) != code->co_qualname || !PyLong_CheckExact(line))
        return false;
    int overflow = 0;  // a line number no code has: not the key
    return PyLong_AsLongAndOverflow(line, &overflow) == code->co_firstlineno && !overflow;
}

nb::object sig_key(nb::handle module, nb::handle func, nb::handle known) {
    if (!globals_verdict().own_sig_key) return support::call_global<SigKey>(module, func);
    // The key the wrapper computed, while the function's code still gives it.
    if (yields_key(func.ptr(), known.ptr())) return nb::borrow(known);
    return key_of(func);
}

bool is_own_sig_key(nb::handle fn) { return support::is_own<SigKey>(fn); }

PyMethodDef interception_functions[] = {
    OSTREL_SIGNED(SigKey),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

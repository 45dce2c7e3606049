// The signature key: a function's identity by code location, shared by
// every closure made from one `def`.

#include "prelude.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

PyObject* sig_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Params<1> params{"_sig_key", {"func"}, 1, 1};
    return call_with(params, args, nargs, kwnames, [](nb::handle func) {
        // One statement per read, so the reads run left to right as Python
        // evaluates the tuple and the same error reaches the caller.
        nb::object code = attr_or(func, name<"__code__">(), Py_None);
        if (code.is_none()) {
            nb::object text = nb::repr(func);
            nb::object label = attr_or(func, name<"__name__">(), nb::str("?"));
            return nb::object(nb::make_tuple(text, label, 0));
        }
        nb::object plain = nb::getattr(code, name<"co_name">());
        nb::object label = attr_or(code, name<"co_qualname">(), plain);
        nb::object filename = nb::getattr(code, name<"co_filename">());
        nb::object line = nb::getattr(code, name<"co_firstlineno">());
        return nb::object(nb::make_tuple(filename, label, line));
    });
}

}  // namespace

PyMethodDef interception_functions[] = {
    OSTREL_FUNCTION(sig_key, "_sig_key", "func"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

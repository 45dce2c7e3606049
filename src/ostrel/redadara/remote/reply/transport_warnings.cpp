// The gate of transport warnings (transport_warnings.hpp). A filter could
// not tell threads apart, and changing the filters makes the warnings module
// forget what it has shown once; the gate sits where a warning that passed
// the filters is shown, and drops only this thread's while it does
// transport work.

#include "remote/reply/transport_warnings.hpp"

#include "prelude.hpp"

namespace ostrel::redadara {

thread_local int TransportWarnings::depth_ = 0;

namespace {

// warnings._showwarnmsg as the gate holds it: `shown` is what was there.
PyObject* gate(PyObject* shown, PyObject* message) {
    if (TransportWarnings::active()) Py_RETURN_NONE;
    return PyObject_CallOneArg(shown, message);
}

PyMethodDef gate_def = {"_showwarnmsg", reinterpret_cast<PyCFunction>(gate), METH_O,
                        "Shows a warning; drops one made by ostrel's transport work."};

bool is_gate(nb::handle shown) {
    return PyCFunction_Check(shown.ptr()) &&
           PyCFunction_GET_FUNCTION(shown.ptr()) == reinterpret_cast<PyCFunction>(gate);
}

// Puts the gate in front of what the warnings module shows warnings with,
// unless it is there; a module without one is left as it is.
void install_gate(nb::handle module) {
    nb::object warnings = global(module, name<"warnings">());
    nb::object shown = support::optional_attr(warnings, nb::str("_showwarnmsg"));
    if (!shown.is_valid() || is_gate(shown) || !PyCallable_Check(shown.ptr())) return;
    nb::object gated = check(PyCFunction_New(&gate_def, shown.ptr()));
    nb::setattr(warnings, "_showwarnmsg", gated);
}

}  // namespace

TransportWarnings::TransportWarnings(nb::handle module) {
    if (depth_ == 0) install_gate(module);
    ++depth_;
}

}  // namespace ostrel::redadara

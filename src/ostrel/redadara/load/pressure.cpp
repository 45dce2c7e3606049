// The monitor's load queries. Each reads `_load_gate` once, so a concurrent
// stop that drops the gate cannot make a query fail; no gate means no load.

#include "parts.hpp"
#include "prelude.hpp"
#include "methods.hpp"
#include "load/pressure.hpp"

namespace ostrel::redadara {

bool load_pressure(nb::handle gate) {
    if (gate.is_none()) return false;
    // The gate's flag read directly while its query is the class's own and
    // the instance does not hide it.
    support::SelfView view(gate, module_state.gate_class);
    if (view.own_method(name<"sustained_overloaded">()))
        return truthy(view.get(name<"_overloaded">()));
    return truthy(call_method(gate, name<"sustained_overloaded">()));
}

Known known_pressure(PyObject* gate) {
    if (gate == Py_None) return Known::no;
    if (!module_state.gate_class.unchanged_for(gate)) return Known::unknown;
    nb::object dict = check(PyObject_GenericGetDict(gate, nullptr));
    if (!PyDict_CheckExact(dict.ptr())) return Known::unknown;
    // String keys: the lookups run no Python code.
    int shadowed = PyDict_Contains(dict.ptr(), name<"sustained_overloaded">().ptr());
    check(shadowed);
    if (shadowed) return Known::unknown;
    PyObject* flag = PyDict_GetItemWithError(dict.ptr(), name<"_overloaded">().ptr());
    if (!flag && PyErr_Occurred()) throw nb::python_error();
    return flag == Py_True ? Known::yes : flag == Py_False ? Known::no : Known::unknown;
}

namespace {

nb::object ask_gate(nb::handle monitor, nb::handle query) {
    nb::object gate = nb::getattr(monitor, name<"_load_gate">());
    if (gate.is_none()) return nb::bool_(false);
    return call_method(gate, query);
}

nb::object under_gpu_pressure(nb::handle, nb::handle self) {
    return ask_gate(self, name<"gpu_pressure">());
}

}  // namespace

nb::object methods::under_pressure(nb::handle, nb::handle self) {
    return ask_gate(self, name<"sustained_overloaded">());
}

PyMethodDef monitor_pressure_methods[] = {
    OSTREL_SIGNED(methods::UnderPressure),
    OSTREL_METHOD(under_gpu_pressure, "_RedadaraMonitor._under_gpu_pressure", ""),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

// What pickling leaves behind of the arrays an offloaded call is given: see
// array_states.hpp.

#include "remote/outbound/array_states.hpp"

#include "prelude.hpp"
#include "core/records.hpp"
#include "remote/run/remote_run.hpp"
#include "remote/writeback/instance_slots.hpp"
#include "remote/writeback/state.hpp"

namespace ostrel::redadara {

namespace {

// Whether `obj` is an array whose pickling leaves something behind: of a
// subclass, or read-only.
bool leaves_behind(nb::handle obj, PyTypeObject* ndarray) {
    if (!PyObject_TypeCheck(obj.ptr(), ndarray)) return false;
    return Py_TYPE(obj.ptr()) != ndarray ||
           !truthy(nb::getattr(nb::getattr(obj, name<"flags">()), name<"writeable">()));
}

// `obj`, or a member of it where the call's objects are counted (the
// members of a list, tuple or dict, an instance's attributes), is such an
// array. A superset of what array_states finds: it only decides whether to
// look closer.
bool holds_such_array(nb::handle obj, PyTypeObject* ndarray) {
    if (leaves_behind(obj, ndarray)) return true;
    PyObject* o = obj.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        nb::object members = check(PySequence_Fast(o, "a sequence"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(members.ptr()); ++i)
            if (leaves_behind(PySequence_Fast_GET_ITEM(members.ptr(), i), ndarray)) return true;
        return false;
    }
    if (PyDict_CheckExact(o)) {
        nb::object values = check(PyDict_Values(o));
        for (nb::handle value : values)
            if (leaves_behind(value, ndarray)) return true;
        return false;
    }
    if (state::sealed_builtin(Py_TYPE(o))) return false;
    for (nb::handle value : instance_values(obj))
        if (leaves_behind(value, ndarray)) return true;
    return false;
}

}  // namespace

nb::object outbound_array_states(nb::handle module, nb::handle args, nb::handle kwargs,
                                 nb::handle refs) {
    nb::object numpy = numpy_module(module);
    if (numpy.is_none()) return nb::none();
    nb::object ndarray_type = nb::getattr(numpy, name<"ndarray">());
    if (!PyType_Check(ndarray_type.ptr())) return nb::none();
    auto* ndarray = reinterpret_cast<PyTypeObject*>(ndarray_type.ptr());
    bool found = false;
    for (nb::handle obj : args)
        if ((found = holds_such_array(obj, ndarray))) break;
    if (!found)
        for (nb::handle obj : call_method(kwargs, name<"values">()))
            if ((found = holds_such_array(obj, ndarray))) break;
    if (!found) return nb::none();
    return nb::getattr(remote_run(), "array_states")(refs);
}

}  // namespace ostrel::redadara

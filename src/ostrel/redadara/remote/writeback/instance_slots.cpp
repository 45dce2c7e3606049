// Slots are member descriptors in the namespaces of the classes a class
// statement made; those of built-in classes are the interpreter's own
// fields, not attributes of an instance.

#include "remote/writeback/instance_slots.hpp"

#include "prelude.hpp"
#include "remote/writeback/state.hpp"

namespace ostrel::redadara {

namespace {

// The value `descriptor` (a member descriptor) holds in `obj`, or null when
// it is unset.
nb::object member_value(PyObject* descriptor, nb::handle obj) {
    PyObject* value = Py_TYPE(descriptor)->tp_descr_get(
        descriptor, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// `visit(descriptor)` for each member descriptor of the classes of `obj`
// that a class statement made, in the order of its classes; stops when
// `visit` returns true.
template <class Visit>
void each_slot(nb::handle obj, Visit&& visit) {
    PyObject* mro = Py_TYPE(obj.ptr())->tp_mro;
    if (!mro) return;
    nb::object classes = nb::borrow(mro);  // held: a class may be rebound meanwhile
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE)) continue;
        nb::object namespace_ = nb::steal(PyType_GetDict(cls));
        if (!namespace_.is_valid()) throw nb::python_error();
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(namespace_.ptr(), &at, &key, &value))
            if (Py_IS_TYPE(value, &PyMemberDescr_Type) && visit(key, value)) return;
    }
}

}  // namespace

nb::object instance_attribute(nb::handle obj, nb::handle attribute) {
    nb::object namespace_ = state::instance_dict(obj);
    if (namespace_.is_valid()) {
        nb::object found = support::dict_entry(namespace_, attribute);
        if (found.is_valid()) return found;
    }
    nb::object found;
    each_slot(obj, [&](PyObject* key, PyObject* descriptor) {
        if (!nb::handle(key).equal(attribute)) return false;
        found = member_value(descriptor, obj);
        return true;
    });
    return found;
}

nb::list instance_values(nb::handle obj) {
    nb::object namespace_ = state::instance_dict(obj);
    if (!namespace_.is_valid()) return nb::list();
    nb::list values = nb::borrow<nb::list>(check(PyDict_Values(namespace_.ptr())));
    each_slot(obj, [&](PyObject*, PyObject* descriptor) {
        nb::object value = member_value(descriptor, obj);
        if (value.is_valid()) values.append(value);
        return false;
    });
    return values;
}

}  // namespace ostrel::redadara

/*
 * Tells whether a plain container still holds what its earlier copy held, and reads the entries
 * that carry argument values and digests. The comparison is shallow and changes neither object.
 * The entry readers go by length, so an absent trailing item is a valid form, not an error.
 */
#include "remote/writeback/held_objects.hpp"

#include <cstring>

#include "prelude.hpp"
#include "remote/run/remote_run.hpp"

namespace ostrel::redadara {

bool holds_same(PyObject* now, PyObject* then) {
    PyTypeObject* type = Py_TYPE(now);
    if (type != Py_TYPE(then)) return true;
    if (type == &PyList_Type) {
        Py_ssize_t n = PyList_GET_SIZE(now);
        if (n != PyList_GET_SIZE(then)) return false;
        // By identity: an equal but distinct object in the same place counts as a change.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(now, i) != PyList_GET_ITEM(then, i)) return false;
        return true;
    }
    if (type == &PyDict_Type) {
        if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(then)) return false;
        Py_ssize_t i = 0, j = 0;
        PyObject *key, *value, *then_key, *then_value;
        // Walked in step, so insertion order counts: {a: 1, b: 2} against {b: 2, a: 1} differs at
        // the first key.
        while (PyDict_Next(now, &i, &key, &value))
            if (!PyDict_Next(then, &j, &then_key, &then_value) || key != then_key ||
                value != then_value)
                return false;
        return true;
    }
    if (type == &PySet_Type) {
        // Members of atoms only: their hashes and comparisons are C.
        if (PySet_GET_SIZE(now) != PySet_GET_SIZE(then)) return false;
        // With sizes equal, finding each member of `then` in `now` is enough; no reverse pass is
        // needed.
        nb::object members = check(PyObject_GetIter(then));
        while (PyObject* member = PyIter_Next(members.ptr())) {
            int found = PySet_Contains(now, member);
            Py_DECREF(member);
            if (found < 0) throw nb::python_error();
            if (!found) return false;
        }
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        return true;
    }
    if (type == &PyByteArray_Type)
        return PyByteArray_GET_SIZE(now) == PyByteArray_GET_SIZE(then) &&
               std::memcmp(PyByteArray_AS_STRING(now), PyByteArray_AS_STRING(then),
                           PyByteArray_GET_SIZE(now)) == 0;
    return true;
}

nb::object held_value(nb::handle held) {
    nb::object value = nb::borrow(held)[0];
    if (support::length(held) > 1)
        nb::getattr(remote_run(), "set_array_state")(value, nb::borrow(held)[1]);
    return value;
}

nb::object before_digest(nb::handle entry, Py_ssize_t at) {
    // With `at` 2, an entry of two items gives None.
    return support::length(entry) > at ? nb::object(nb::borrow(entry)[at]) : nb::none();
}

nb::object argument_label(nb::handle key) {
    // repr keeps the quotes, so keyword '2' reads differently from position 2.
    return nb::str("argument ") + (PyUnicode_Check(key.ptr()) ? nb::repr(key) : nb::str(key));
}

}  // namespace ostrel::redadara

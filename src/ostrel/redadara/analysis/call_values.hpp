// How the analysis looks inside a call: the values of its arguments, and the
// leading items of the containers among them.
//
// Only instances of list, tuple and set (subclasses included, frozen sets
// not) and, of dict instances, the values are opened, in iteration order,
// and only the slice [:cap] of their items is looked at. Plain containers
// are cut without copying what lies beyond the cap; a subclass is listed
// through its own iteration (or its own values()), which may run its code.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

// Calls `visit(value)` on the positional arguments in order, then on the
// keyword values in the dict's order, until it returns true; tells whether
// it did. As from a list of the values made up front, nothing a visit does
// to the containers changes which values are visited.
template <class Visit>
bool any_call_value(nb::handle args, nb::handle kwargs, Visit&& visit) {
    nb::object positional =
        PyTuple_CheckExact(args.ptr()) ? nb::borrow(args) : check(PySequence_Tuple(args.ptr()));
    nb::object keywords;
    if (!PyDict_CheckExact(kwargs.ptr()))
        keywords = check(PySequence_Tuple(call_method(kwargs, name<"values">()).ptr()));
    else if (PyDict_GET_SIZE(kwargs.ptr()))
        keywords = check(PyDict_Values(kwargs.ptr()));
    // Each is a tuple or a list of our own.
    for (nb::handle values : {nb::handle(positional), nb::handle(keywords)}) {
        if (!values.is_valid()) continue;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values.ptr()); ++i)
            if (visit(nb::borrow(PySequence_Fast_GET_ITEM(values.ptr(), i)))) return true;
    }
    return false;
}

enum class Container { none, sequence, mapping };

inline Container container_kind(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PySet_Check(o)) return Container::sequence;
    if (PyDict_Check(o)) return Container::mapping;
    return Container::none;
}

// The stop index of seq[:cap] for a sequence of `n` items, as slicing
// computes it: a negative cap counts from the end; any size of int is fine.
inline Py_ssize_t slice_stop(nb::handle cap, Py_ssize_t n) {
    if (cap.is_none()) return n;
    if (!PyIndex_Check(cap.ptr()))
        support::raise(PyExc_TypeError,
                       "slice indices must be integers or None or have an __index__ method");
    Py_ssize_t stop = PyNumber_AsSsize_t(cap.ptr(), nullptr);  // clamps a huge int
    if (stop == -1 && PyErr_Occurred()) throw nb::python_error();
    if (stop < 0) return stop + n < 0 ? 0 : stop + n;
    return stop > n ? n : stop;
}

// list(items)[:cap]
inline nb::object leading(nb::handle items, nb::handle cap) {
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    return check(PyList_GetSlice(items.ptr(), 0, slice_stop(cap, n)));
}

// The items (or values) of a container as a list, in iteration order.
inline nb::object items_of(nb::handle obj, Container kind) {
    if (kind == Container::mapping)
        return PyDict_CheckExact(obj.ptr()) ? check(PyDict_Values(obj.ptr()))
                                            : check(PySequence_List(call_method(obj, name<"values">()).ptr()));
    return check(PySequence_List(obj.ptr()));
}

// The leading items of a container: a new list, and how many items the
// whole container holds.
struct Sample {
    nb::object items;
    Py_ssize_t total;
};

inline Sample sample_of(nb::handle obj, Container kind, nb::handle cap) {
    PyObject* o = obj.ptr();
    if (PyList_CheckExact(o)) {
        Py_ssize_t n = PyList_GET_SIZE(o);
        return {check(PyList_GetSlice(o, 0, slice_stop(cap, n))), n};
    }
    if (PyTuple_CheckExact(o)) {
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        nb::object part = check(PyTuple_GetSlice(o, 0, slice_stop(cap, n)));
        return {check(PySequence_List(part.ptr())), n};
    }
    if (PyDict_CheckExact(o) || PySet_CheckExact(o)) {
        // Iterating a plain dict or set runs no Python code.
        Py_ssize_t n = PyDict_CheckExact(o) ? PyDict_GET_SIZE(o) : PySet_GET_SIZE(o);
        Py_ssize_t stop = slice_stop(cap, n);
        nb::object part = check(PyList_New(0));
        if (PyDict_CheckExact(o)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyList_GET_SIZE(part.ptr()) < stop && PyDict_Next(o, &pos, &key, &value))
                check(PyList_Append(part.ptr(), value));
        } else {
            nb::object it = check(PyObject_GetIter(o));
            while (PyList_GET_SIZE(part.ptr()) < stop) {
                PyObject* item = PyIter_Next(it.ptr());
                if (!item) break;
                nb::object held = nb::steal(item);
                check(PyList_Append(part.ptr(), item));
            }
            if (PyErr_Occurred()) throw nb::python_error();
        }
        return {part, n};
    }
    nb::object items = items_of(obj, kind);
    return {leading(items, cap), PyList_GET_SIZE(items.ptr())};
}

}  // namespace ostrel::redadara

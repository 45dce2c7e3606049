// Iterable unpacking, as a Python assignment `a, b[, c] = value` does it.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// The N items of `value`, with the interpreter's errors for a value that is
// not iterable or holds another number of items.
template <std::size_t N>
std::array<nb::object, N> unpack(nb::handle value) {
    std::array<nb::object, N> out;
    PyObject* obj = value.ptr();
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        // A tuple or list is read in place, as the interpreter does.
        Py_ssize_t size = Py_SIZE(obj);
        if (size < static_cast<Py_ssize_t>(N))
            raise(PyExc_ValueError, "not enough values to unpack (expected %d, got %zd)",
                  static_cast<int>(N), size);
        if (size > static_cast<Py_ssize_t>(N))
            raise(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(N));
        PyObject** items = PyTuple_CheckExact(obj) ? &PyTuple_GET_ITEM(obj, 0) : &PyList_GET_ITEM(obj, 0);
        for (std::size_t i = 0; i < N; ++i) out[i] = nb::borrow(items[i]);
        return out;
    }
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        PyTypeObject* type = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw nb::python_error();
    }
    nb::object items = nb::steal(iterator);
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = nb::steal(PyIter_Next(items.ptr()));
        if (out[i].is_valid()) continue;
        if (PyErr_Occurred()) throw nb::python_error();
        raise(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)",
              static_cast<int>(N), static_cast<int>(i));
    }
    nb::object extra = nb::steal(PyIter_Next(items.ptr()));
    if (extra.is_valid())
        raise(PyExc_ValueError, "too many values to unpack (expected %d)", static_cast<int>(N));
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

}  // namespace ostrel::support

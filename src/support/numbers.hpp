// Python number operations with inline fast paths for the plain cases.
//
// For exact ints that fit a machine word and exact floats the result is
// computed in C++, exactly as Python computes it; anything else (big ints,
// subclasses, other types) goes through the interpreter's operators.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

namespace detail {

inline bool compact_int(PyObject* o, Py_ssize_t& value) {
    if (!PyLong_CheckExact(o) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o)))
        return false;
    value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    return true;
}

inline bool exact_float(PyObject* o, double& value) {
    if (!PyFloat_CheckExact(o)) return false;
    value = PyFloat_AS_DOUBLE(o);
    return true;
}

template <class T>
bool native_compare(T x, T y, int op) {
    switch (op) {
        case Py_LT: return x < y;
        case Py_LE: return x <= y;
        case Py_GT: return x > y;
        case Py_GE: return x >= y;
        case Py_EQ: return x == y;
        default: return x != y;
    }
}

}  // namespace detail

// `a <op> b` as a truth value, op one of Py_LT, Py_LE, Py_GT, Py_GE, Py_EQ, Py_NE.
inline bool compare(nb::handle a, nb::handle b, int op) {
    Py_ssize_t x, y;
    if (detail::compact_int(a.ptr(), x) && detail::compact_int(b.ptr(), y))
        return detail::native_compare(x, y, op);
    double p, q;
    if (detail::exact_float(a.ptr(), p) && detail::exact_float(b.ptr(), q))
        return detail::native_compare(p, q, op);
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    check(result);
    return result != 0;
}

inline bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
inline bool greater(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }

// a += b (the in-place operator for anything but plain ints)
inline nb::object plus_in_place(nb::handle a, nb::handle b) {
    Py_ssize_t x, y, sum;
    if (detail::compact_int(a.ptr(), x) && detail::compact_int(b.ptr(), y) &&
        !__builtin_add_overflow(x, y, &sum))
        return check(PyLong_FromSsize_t(sum));
    return check(PyNumber_InPlaceAdd(a.ptr(), b.ptr()));
}

}  // namespace ostrel::support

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

template <class Op>
bool compare(nb::handle a, nb::handle b, int op, Op&& native) {
    Py_ssize_t x, y;
    if (compact_int(a.ptr(), x) && compact_int(b.ptr(), y)) return native(x, y);
    double p, q;
    if (exact_float(a.ptr(), p) && exact_float(b.ptr(), q)) return native(p, q);
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    check(result);
    return result != 0;
}

}  // namespace detail

// a + b
inline nb::object plus(nb::handle a, nb::handle b) {
    Py_ssize_t x, y, sum;
    if (detail::compact_int(a.ptr(), x) && detail::compact_int(b.ptr(), y) &&
        !__builtin_add_overflow(x, y, &sum))
        return check(PyLong_FromSsize_t(sum));
    return check(PyNumber_Add(a.ptr(), b.ptr()));
}

// a += b (the in-place operator for anything but plain ints)
inline nb::object plus_in_place(nb::handle a, nb::handle b) {
    Py_ssize_t x, y, sum;
    if (detail::compact_int(a.ptr(), x) && detail::compact_int(b.ptr(), y) &&
        !__builtin_add_overflow(x, y, &sum))
        return check(PyLong_FromSsize_t(sum));
    return check(PyNumber_InPlaceAdd(a.ptr(), b.ptr()));
}

// a < b, a > b, a >= b
inline bool less(nb::handle a, nb::handle b) {
    return detail::compare(a, b, Py_LT, [](auto x, auto y) { return x < y; });
}
inline bool greater(nb::handle a, nb::handle b) {
    return detail::compare(a, b, Py_GT, [](auto x, auto y) { return x > y; });
}
inline bool at_least(nb::handle a, nb::handle b) {
    return detail::compare(a, b, Py_GE, [](auto x, auto y) { return x >= y; });
}

}  // namespace ostrel::support

// Moving errors between C++ and the interpreter.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <utility>

namespace ostrel::support {

namespace nb = nanobind;

// Sets a Python exception and unwinds to the nearest `guarded` boundary.
template <class... Args>
[[noreturn]] inline void raise(PyObject* type, const char* format, Args&&... args) {
    PyErr_Format(type, format, std::forward<Args>(args)...);
    throw nb::python_error();
}

// Throws the pending Python error when `status` reports failure (-1 or null).
inline void check(int status) {
    if (status < 0) throw nb::python_error();
}
inline nb::object check(PyObject* owned) {
    if (!owned) throw nb::python_error();
    return nb::steal(owned);
}

// Runs `body` at a C-API boundary: a thrown error becomes the pending
// Python exception and the boundary returns null.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

}  // namespace ostrel::support

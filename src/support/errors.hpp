// Moving errors between C++ and the interpreter.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <utility>

#include "support/thread_exit.hpp"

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
    } catch (abi::__forced_unwind&) {
        // A thread ended by other means than the exiting interpreter (which
        // parks its threads earlier, see thread_exit.hpp) cannot cross this
        // noexcept boundary either.
        park_exiting_thread();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// Runs `step`, dropping an `Exception` (as `except Exception: pass` does)
// and letting anything else through.
template <class Step>
void ignoring_exceptions(Step&& step) {
    try {
        step();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// While alive, `exc` is the exception being handled, so that an exception
// raised meanwhile carries it as its context, as inside an `except` block.
class Handling {
public:
    explicit Handling(nb::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

}  // namespace ostrel::support

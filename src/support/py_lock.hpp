// Holding a Python `threading` lock from C++.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"
#include "support/names.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// `with lock:` — acquire() waits with the GIL released, as it does in
// Python; release() runs on every way out, keeping a pending error intact.
class LockGuard {
public:
    explicit LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) {
        check(PyObject_CallMethodNoArgs(lock_.ptr(), name<"acquire">().ptr()));
    }
    ~LockGuard() {
        nb::error_scope keep;
        if (PyObject* done = PyObject_CallMethodNoArgs(lock_.ptr(), name<"release">().ptr()))
            Py_DECREF(done);
        else
            PyErr_WriteUnraisable(lock_.ptr());
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    nb::object lock_;
};

// The `threading.RLock` kept in `slot` for the process, made at its first
// use; when another thread made one meanwhile, the first one stays.
inline nb::handle kept_rlock(nb::handle threading, PyObject*& slot) {
    if (!slot) {
        nb::object made = nb::getattr(threading, "RLock")();
        if (!slot) slot = made.release().ptr();
    }
    return slot;
}

}  // namespace ostrel::support

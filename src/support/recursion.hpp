// Bounded recursion through C++ that calls back into Python.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::support {

// While alive, one level of the interpreter's recursion limit is taken, so
// that runaway recursion raises RecursionError instead of exhausting the C
// stack. `where` completes the message: "maximum recursion depth exceeded<where>".
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw nanobind::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace ostrel::support

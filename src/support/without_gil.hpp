// Pure C++ work on large buffers with the GIL released.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <utility>

namespace ostrel::support {

// Runs `work`, which touches no Python object, with the GIL released, and
// returns its result (or throws its exception) once the GIL is back. A
// thread that the exiting interpreter ends when it asks for the GIL back is
// parked in this frame (thread_exit.hpp).
template <class Work>
auto without_gil(Work&& work) {
    using Result = decltype(std::forward<Work>(work)());
    PyThreadState* state = PyEval_SaveThread();
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        result.emplace(std::forward<Work>(work)());
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// `work` on `size` bytes, with the GIL released only when they are many
// enough for that to pay (64 KiB, where hashlib draws the line).
template <class Work>
auto without_gil_for(Py_ssize_t size, Work&& work) {
    if (size < (64 << 10)) return std::forward<Work>(work)();
    return without_gil(std::forward<Work>(work));
}

}  // namespace ostrel::support

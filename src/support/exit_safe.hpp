// Calls into Python, and spans of pure C++ work without the GIL, for code
// that any thread may run, daemon threads included. The exiting interpreter
// ends such a thread wherever it next waits for the GIL: inside any call that
// runs Python code or lets go of the GIL. Each helper here parks the thread
// right at that point (thread_exit.hpp), so that no destructor of the calling
// C++ frames runs without the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <optional>
#include <utility>

#include "support/errors.hpp"
#include "support/thread_exit.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// fn(args...), positional arguments only.
template <class... Args>
nb::object parked_call(nb::handle fn, Args&&... args) {
    PyObject* vector[] = {nullptr, nb::handle(args).ptr()...};
    return check(parking_on_exit([&] {
        return PyObject_Vectorcall(fn.ptr(), vector + 1,
                                   sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

// obj.<method>(args...), positional arguments only; `method` an interned name.
template <class... Args>
nb::object parked_call_method(nb::handle obj, nb::handle method, Args&&... args) {
    PyObject* vector[] = {obj.ptr(), nb::handle(args).ptr()...};
    return check(parking_on_exit([&] {
        return PyObject_VectorcallMethod(method.ptr(), vector,
                                         (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr);
    }));
}

// Runs `work`, which touches no Python object, with the GIL released, and
// returns its result (or throws its exception) once the GIL is back.
template <class Work>
auto without_gil(Work&& work) {
    using Result = decltype(std::forward<Work>(work)());
    PyThreadState* state = PyEval_SaveThread();
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
        result.emplace(std::forward<Work>(work)());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_exiting_thread();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace ostrel::support

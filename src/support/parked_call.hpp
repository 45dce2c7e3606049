// Calls into Python from threads that the exiting interpreter may end while
// the call runs (daemon threads, the user's threads among them): such a
// thread is parked at the call itself, before any destructor of the calling
// C++ frames could touch a Python object without the GIL (thread_exit.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include "support/errors.hpp"
#include "support/thread_exit.hpp"

namespace ostrel::support {

namespace nb = nanobind;

namespace detail {

// `call` returns the C API's raw result and owns no object itself.
template <class Call>
PyObject* parking(Call&& call) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        park_exiting_thread();
    }
}

}  // namespace detail

// callable(args...)
template <class... Args>
nb::object parked_call(nb::handle callable, Args... args) {
    PyObject* vector[] = {nullptr, nb::handle(args).ptr()...};
    constexpr size_t nargs = sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return check(detail::parking(
        [&] { return PyObject_Vectorcall(callable.ptr(), vector + 1, nargs, nullptr); }));
}

// callable(*args, **kwargs), with `args` a tuple and `kwargs` a dict or null.
inline nb::object parked_call_with(nb::handle callable, nb::handle args, nb::handle kwargs) {
    return check(detail::parking(
        [&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); }));
}

}  // namespace ostrel::support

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

// obj.<attribute>, for an attribute that may be a property in Python code.
inline nb::object parked_attr(nb::handle obj, nb::handle attribute) {
    return check(parking_on_exit([&] { return PyObject_GetAttr(obj.ptr(), attribute.ptr()); }));
}

// bool(value), len(value), item in container: each may run Python code.
inline bool parked_truthy(nb::handle value) {
    int result = parking_on_exit([&] { return PyObject_IsTrue(value.ptr()); });
    check(result);
    return result != 0;
}
inline Py_ssize_t parked_length(nb::handle value) {
    Py_ssize_t n = parking_on_exit([&] { return PyObject_Size(value.ptr()); });
    if (n < 0) throw nb::python_error();
    return n;
}
inline bool parked_contains(nb::handle container, nb::handle item) {
    int found = parking_on_exit([&] { return PySequence_Contains(container.ptr(), item.ptr()); });
    check(found);
    return found != 0;
}

// next(iterator), or an invalid object at the end.
inline nb::object parked_next(nb::handle iterator) {
    PyObject* item = parking_on_exit([&] { return PyIter_Next(iterator.ptr()); });
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}

// container[key] = value, for a dict whose keys may hash in Python code.
inline void parked_set_item(nb::handle dict, nb::handle key, nb::handle value) {
    check(parking_on_exit([&] { return PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()); }));
}

// Drops the reference held by `obj` now, for an object whose finalizer runs
// Python code (a `__del__`, an I/O object's close).
inline void parked_drop(nb::object& obj) {
    PyObject* held = obj.release().ptr();
    parking_on_exit([&] {
        Py_XDECREF(held);
        return 0;
    });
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

// Python's `with` statement from C++.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"
#include "support/names.hpp"
#include "support/objects.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// `with manager: body()`: `__exit__` learns of an exception and may
// swallow it.
template <class Body>
void with(nb::handle manager, Body&& body) {
    auto method = [&](nb::handle key, const char* missed) {
        nb::object found = optional_attr(manager, key);
        if (!found.is_valid())
            raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                  Py_TYPE(manager.ptr())->tp_name, missed);
        return found;
    };
    nb::object enter = method(name<"__enter__">(), "");
    // Both methods are looked up before either is called, so a manager without `__exit__` raises
    // TypeError while still unentered.
    nb::object exit = method(name<"__exit__">(), " (missed __exit__ method)");
    // Called outside the `try`: when `__enter__` raises, `__exit__` does not run. Its result is
    // dropped, so a body that needs it must get it another way.
    enter();
    try {
        body();
    } catch (nb::python_error& e) {
        // An error raised inside `__exit__` then carries the body's error as its context.
        Handling handling(e.value());
        nb::object traceback = e.traceback();
        if (truthy(exit(e.type(), e.value(), traceback ? traceback : nb::none()))) return;
        throw;
    }
    // Stays outside the `try`, so an error from this call cannot lead to a second `__exit__`.
    exit(nb::none(), nb::none(), nb::none());
}

}  // namespace ostrel::support

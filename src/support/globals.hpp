// Late-bound module globals: read where a Python function body would.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// Looks `key` up in the module's namespace, then among the builtins, so that
// a program that reassigns a module constant changes the behaviour.
inline nb::object global(nb::handle module, nb::handle key) {
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(PyModule_GetDict(module.ptr()), key.ptr(), &found));
    if (found) return nb::steal(found);
    check(PyDict_GetItemRef(PyEval_GetBuiltins(), key.ptr(), &found));
    if (found) return nb::steal(found);
    raise(PyExc_NameError, "name '%U' is not defined", key.ptr());
}

}  // namespace ostrel::support

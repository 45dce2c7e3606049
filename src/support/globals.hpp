// Late-bound module globals: read where a Python function body would.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// A name that neither the module's namespace nor the builtins hold: the
// module's `__getattr__`, when it has one, may bind it (a module binds what
// it imports at first use that way); else NameError.
[[gnu::cold, gnu::noinline]] inline nb::object missing_global(nb::handle module, nb::handle key) {
    PyObject* getattr = nullptr;
    check(PyDict_GetItemStringRef(PyModule_GetDict(module.ptr()), "__getattr__", &getattr));
    if (getattr) {
        nb::object hook = nb::steal(getattr);
        if (PyObject* found = PyObject_CallOneArg(hook.ptr(), key.ptr())) return nb::steal(found);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    raise(PyExc_NameError, "name '%U' is not defined", key.ptr());
}

// Looks `key` up in the module's namespace, then among the builtins, so that
// a program that reassigns a module constant changes the behaviour.
inline nb::object global(nb::handle module, nb::handle key) {
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(PyModule_GetDict(module.ptr()), key.ptr(), &found));
    if (found) return nb::steal(found);
    check(PyDict_GetItemRef(PyEval_GetBuiltins(), key.ptr(), &found));
    if (found) return nb::steal(found);
    return missing_global(module, key);
}

}  // namespace ostrel::support

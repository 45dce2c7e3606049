// Attributes of modules, read as fast as the interpreter's own cached reads.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// getattr(obj, key). For a plain module and an ordinary name the answer is
// the entry of the module's namespace: the module type defines no
// descriptor for such names. Anything else takes the full attribute
// protocol (a module `__getattr__`, the error message).
inline nb::object attr(nb::handle obj, nb::handle key) {
    if (PyModule_CheckExact(obj.ptr()) && PyUnicode_READ_CHAR(key.ptr(), 0) != '_') {
        PyObject* found = nullptr;
        check(PyDict_GetItemRef(PyModule_GetDict(obj.ptr()), key.ptr(), &found));
        if (found) return nb::steal(found);
    }
    return nb::getattr(obj, key);
}

}  // namespace ostrel::support

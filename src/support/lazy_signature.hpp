// A `__signature__` made at its first read. Made at import, the
// `inspect.Signature` of a function or class whose defaults have no text
// form would import `inspect` (and with it ast, dis, tokenize, re...) into
// every program that imports the module, whether it ever asks or not.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

namespace detail {

// A non-data descriptor: placed in a class namespace, it reads as the value
// `make()` returns, made once, on the class and on its instances alike (an
// instance's own `__signature__` hides it, as it would hide a plain value).
struct LazySignature {
    PyObject_HEAD
    nb::object (*make)();
    PyObject* made;  // null until first read
};

inline PyObject* lazy_signature_get(PyObject* self, PyObject*, PyObject*) {
    auto* lazy = reinterpret_cast<LazySignature*>(self);
    if (lazy->made) return Py_NewRef(lazy->made);
    return guarded([&] {
        nb::object made = lazy->make();
        // Making it may let another thread make it first: the first one stays.
        if (!lazy->made) lazy->made = made.release().ptr();
        return nb::borrow(lazy->made);
    });
}

inline void lazy_signature_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<LazySignature*>(self)->made);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace detail

// The descriptor for `make`, of a type made in the first module that asks
// and kept for the process.
inline nb::object lazy_signature(nb::handle module, nb::object (*make)()) {
    static PyObject* type = nullptr;
    if (!type) {
        static PyType_Slot slots[] = {
            {Py_tp_descr_get, reinterpret_cast<void*>(detail::lazy_signature_get)},
            {Py_tp_dealloc, reinterpret_cast<void*>(detail::lazy_signature_dealloc)},
            {0, nullptr},
        };
        static std::string name = std::string(PyModule_GetName(module.ptr())) + ".lazy_signature";
        static PyType_Spec spec = {name.c_str(), sizeof(detail::LazySignature), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        type = check(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr)).release().ptr();
    }
    PyObject* self = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (!self) throw nb::python_error();
    reinterpret_cast<detail::LazySignature*>(self)->make = make;
    return nb::steal(self);
}

}  // namespace ostrel::support

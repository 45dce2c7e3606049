// A module function whose signature has defaults with no literal form (a
// sentinel object), which a builtin's text signature cannot express.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "support/errors.hpp"
#include "support/slot_types.hpp"

namespace ostrel::support {

namespace nb = nanobind;

namespace detail {

using SignedObject = SlotObject<"__func__">;

inline PyObject* call_signed(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
    return PyObject_Vectorcall(SignedObject::peek<"__func__">(self), args, nargsf, kwnames);
}

inline PyObject* repr_signed(PyObject* self) {
    return guarded([&] {
        nb::object label = nb::getattr(self, "__qualname__");
        return check(PyUnicode_FromFormat("<function %U>", label.ptr()));
    });
}

inline int refuse_init(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "cannot create signed functions from Python");
    return -1;
}

}  // namespace detail

// Binds `def` as `name` in the module, callable like the plain function,
// with `__signature__` (an `inspect.Signature`, through `signature`, the
// descriptor that makes it; see lazy_signature.hpp) for `inspect` and
// `help()` and `def.ml_doc`, when given, as its docstring.
inline void add_signed_function(nb::handle module, PyMethodDef* def, nb::handle signature) {
    // A type of its own for each function: the module's state keeps nothing
    // of it, the function holds its type. The name is referred to by the
    // type and kept for the process.
    auto* kept = new std::string(std::string(PyModule_GetName(module.ptr())) + ".function");
    nb::object type_object = make_slot_type<detail::SignedObject, detail::call_signed>(
        module, kept->c_str(),
        {{Py_tp_init, reinterpret_cast<void*>(detail::refuse_init)},
         {Py_tp_repr, reinterpret_cast<void*>(detail::repr_signed)}});
    auto* type = reinterpret_cast<PyTypeObject*>(type_object.ptr());
    nb::object module_name = nb::getattr(module, "__name__");
    nb::object impl = check(PyCFunction_NewEx(def, module.ptr(), module_name.ptr()));
    nb::object fn =
        check(detail::SignedObject::new_callable<detail::call_signed>(type, nullptr, nullptr));
    detail::SignedObject::set<"__func__">(fn.ptr(), impl);
    nb::setattr(fn, "__name__", nb::str(def->ml_name));
    nb::setattr(fn, "__qualname__", nb::str(def->ml_name));
    nb::setattr(fn, "__module__", module_name);
    nb::setattr(fn, "__doc__", nb::getattr(impl, "__doc__"));  // the text of def.ml_doc, or None
    // On its type, which is its own: a descriptor reads through the class.
    nb::setattr(type_object, "__signature__", signature);
    nb::setattr(module, def->ml_name, fn);
}

}  // namespace ostrel::support

// The write-back's vocabulary, for the parts that ask it on every offloaded
// call. Each entry point goes through the module global of that name, so a
// program or a test that replaces one is obeyed; while the global is still
// this module's own function its logic runs directly.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"
#include "support/objects.hpp"

namespace ostrel::redadara::state {

// Built-in types whose instances cannot claim another class through
// `__class__`: for them the type alone answers isinstance.
inline bool sealed_builtin(PyTypeObject* t) {
    return t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type || t == &PyComplex_Type ||
           t == &PyUnicode_Type || t == &PyBytes_Type || t == Py_TYPE(Py_None) ||
           t == &PyTuple_Type || t == &PyFrozenSet_Type || t == &PyList_Type ||
           t == &PyDict_Type || t == &PySet_Type || t == &PyByteArray_Type;
}

// instance_of(obj, cls) for a built-in `cls`, answered from the type where
// that is exact.
inline bool is_of(nanobind::handle obj, PyTypeObject* cls) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (t == cls) return true;
    if (sealed_builtin(t)) return PyType_IsSubtype(t, cls);
    return support::instance_of(obj, reinterpret_cast<PyObject*>(cls));
}

// `_is_immutable_atom(obj)`
bool is_immutable_atom(nanobind::handle module, nanobind::handle obj);

// `_roundtrippable(obj)`: the sync function, or None.
nanobind::object roundtrippable(nanobind::handle module, nanobind::handle obj);

// `_arg_state_class(obj)`: "immutable", "sync" or "unsyncable".
nanobind::object arg_state_class(nanobind::handle module, nanobind::handle obj);

// `_object_attr_syncs(obj)`: attribute name -> sync function.
nanobind::object object_attr_syncs(nanobind::handle module, nanobind::handle obj);

// `_fully_syncable(obj)`
bool fully_syncable(nanobind::handle module, nanobind::handle obj);

// The instance dictionary: `getattr(obj, "__dict__", None)` when it is a
// dict, else null.
nanobind::object instance_dict(nanobind::handle obj);

}  // namespace ostrel::redadara::state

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

// Calls `pair(local, remote)` for the caller's arguments and their
// post-call counterparts: the positional pairs as zip() makes them, then
// the keywords both sides hold, in the caller's order.
template <class Pair>
void for_each_argument_pair(nanobind::handle args, nanobind::handle kwargs,
                            nanobind::handle post_args, nanobind::handle post_kwargs, Pair&& pair) {
    namespace nb = nanobind;
    nb::object locals = support::check(PyObject_GetIter(args.ptr()));
    nb::object remotes = support::check(PyObject_GetIter(post_args.ptr()));
    for (;;) {
        nb::object local = support::next_item(locals);
        if (!local.is_valid()) break;
        nb::object remote = support::next_item(remotes);
        if (!remote.is_valid()) break;
        pair(local, remote);
    }
    for (nb::handle key : kwargs)
        if (support::contains(post_kwargs, key))
            pair(support::check(PyObject_GetItem(kwargs.ptr(), key.ptr())),
                 support::check(PyObject_GetItem(post_kwargs.ptr(), key.ptr())));
}

}  // namespace ostrel::redadara::state

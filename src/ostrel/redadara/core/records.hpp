// Decision records and the module-level objects every part shares.
#pragma once

#include <nanobind/nanobind.h>

#include "support/globals.hpp"
#include "support/names.hpp"
#include "core/replacements.hpp"

namespace ostrel::redadara {

// `logger`, `_DEFAULT_API_URL` and `_UNSET`.
void add_basics(nanobind::handle module);

// `Action`, `Reason`, `Decision`, `_local`, `_OFFLOAD`, `_StateSyncError`, `_SubmitError`.
void add_records(nanobind::handle module);

// The probes `_torch` and `_numpy`.
void add_probes(nanobind::handle module);

// `_torch()` and `_numpy()` through the module globals: the library when the
// program has loaded it, else None.
nanobind::object torch_module(nanobind::handle module);
nanobind::object numpy_module(nanobind::handle module);

// `_local(reason)` through the module global, as every refusal makes it.
nanobind::object local_decision(nanobind::handle module, nanobind::handle reason);

// Whether `fn` is the module's own `_local`, and whether `Decision`,
// `Action` and `Reason` are still the classes the module made (the
// decision class unchanged).
bool is_own_local(nanobind::handle fn);
bool own_records(nanobind::handle module);

// `<Enum>.<Member>` through the module global, at each use. Members of an
// enum never change, so the one read from a given enum class is kept while
// the module binds that same class, which is known without a lookup while
// the globals are unchanged.
template <support::Literal Enum, support::Literal Member>
nanobind::object enum_member(nanobind::handle module) {
    static PyObject* seen_enum = nullptr;  // kept references
    static PyObject* seen_member = nullptr;
    static unsigned long long seen_epoch = 0;
    if (seen_member && seen_epoch == globals_epoch) return nanobind::borrow(seen_member);
    unsigned long long epoch = globals_epoch;
    nanobind::object cls = support::global(module, support::name<Enum>());
    if (cls.ptr() != seen_enum) {
        nanobind::object value = nanobind::getattr(cls, support::name<Member>());
        PyObject* old_enum = seen_enum;
        PyObject* old_member = seen_member;
        seen_enum = cls.release().ptr();
        seen_member = value.release().ptr();
        Py_XDECREF(old_enum);
        Py_XDECREF(old_member);
    }
    // Kept without a lookup only when the module itself binds the name.
    int own = PyDict_Contains(PyModule_GetDict(module.ptr()), support::name<Enum>().ptr());
    if (own < 0) throw nanobind::python_error();
    seen_epoch = own ? epoch : 0;
    return nanobind::borrow(seen_member);
}

template <support::Literal Member>
nanobind::object reason(nanobind::handle module) {
    return enum_member<"Reason", Member>(module);
}

}  // namespace ostrel::redadara

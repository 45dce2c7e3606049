// Decision records and the module-level objects every part shares.
#pragma once

#include <nanobind/nanobind.h>

#include "support/globals.hpp"
#include "support/names.hpp"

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

// `<Enum>.<Member>` through the module global, at each use. Members of an
// enum never change, so the one read from a given enum class is kept while
// the module binds that same class.
template <support::Literal Enum, support::Literal Member>
nanobind::object enum_member(nanobind::handle module) {
    static PyObject* seen_enum = nullptr;  // kept references
    static PyObject* seen_member = nullptr;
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
    return nanobind::borrow(seen_member);
}

template <support::Literal Member>
nanobind::object reason(nanobind::handle module) {
    return enum_member<"Reason", Member>(module);
}

}  // namespace ostrel::redadara

// Decision records and the module-level objects every part shares.
#pragma once

#include <nanobind/nanobind.h>

#include "core/kept_read.hpp"
#include "support/globals.hpp"
#include "support/names.hpp"
#include "module_state.hpp"

namespace ostrel::redadara {

// `logger`, `_DEFAULT_API_URL` and `_UNSET`.
void add_basics(nanobind::handle module);

// `Action`, `Reason`, `Decision`, `_local`, `_OFFLOAD`, `_StateSyncError`, `_SubmitError`.
void add_records(nanobind::handle module);

// The probes `_torch` and `_numpy`.
void add_probes(nanobind::handle module);

// sys.modules.get(key) through the module's `sys`: a module only when the
// program has loaded it, else None.
nanobind::object loaded_module(nanobind::handle module, nanobind::handle key);

// `_torch()` and `_numpy()` through the module globals: the library when the
// program has loaded it, else None.
nanobind::object torch_module(nanobind::handle module);
nanobind::object numpy_module(nanobind::handle module);

// `_local(reason)` through the module global, as every refusal makes it.
nanobind::object local_decision(nanobind::handle module, nanobind::handle reason);

// Whether `fn` is the module's own `_local`, and whether `Decision`,
// `Action` and `Reason` are still the classes the module made (whether
// `Decision` is also unchanged is asked of its class tag at each use).
bool is_own_local(nanobind::handle fn);

// `raise _EffectsError(why, what)`: a remote run changed what cannot come
// back (`why` the Reason the function stays local with).
[[noreturn]] void raise_effects(nanobind::handle module, nanobind::handle why,
                                nanobind::handle what);
bool own_records(nanobind::handle module);

// `<Enum>.<Member>` through the module global, at each use. Members of an
// enum never change, so the one read from a given enum class is kept while
// the module binds that same class, which is known without a lookup while
// the globals are unchanged. The member read last, per member, is kept in
// the module state.
nanobind::object read_enum_member(nanobind::handle module, SeenMember& seen,
                                  nanobind::handle enum_name, nanobind::handle member);

template <support::Literal Enum, support::Literal Member>
nanobind::object enum_member(nanobind::handle module) {
    SeenMember& seen = module_state.seen_members[enum_member_index(Enum.text, Member.text)];
    if (seen.member && is_current(seen.kept)) return nanobind::borrow(seen.member);
    return read_enum_member(module, seen, support::name<Enum>(), support::name<Member>());
}

template <support::Literal Member>
nanobind::object reason(nanobind::handle module) {
    return enum_member<"Reason", Member>(module);
}

}  // namespace ostrel::redadara

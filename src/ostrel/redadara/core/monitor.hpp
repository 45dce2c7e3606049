// The monitor class, for the parts that call its methods on the hot path.
#pragma once

#include "module_state.hpp"

namespace ostrel::redadara {

// `_RedadaraMonitor` as made at import; see SelfView. Held by the state.
inline support::ClassTag& monitor_class = module_state.monitor_class;

// The body of `_executing()`: the executing set kept in the thread-local `tls`.
nanobind::object executing_set(nanobind::handle tls);

// New threading locks in place of the monitor's four: `_scope_lock` (an
// RLock), `_lumbra_lock`, `_prewarm_lock` and `_by_value_lock`.
void renew_locks(nanobind::handle module, nanobind::handle self);

// Whether `clock` is the constructor's default clock, `time.monotonic`.
bool is_default_clock(nanobind::handle clock);

}  // namespace ostrel::redadara

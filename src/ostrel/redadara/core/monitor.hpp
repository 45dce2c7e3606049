// The monitor class, for the parts that call its methods on the hot path.
#pragma once

#include "module_state.hpp"

namespace ostrel::redadara {

// `_RedadaraMonitor` as made at import; see SelfView. Held by the state.
inline support::ClassTag& monitor_class = module_state.monitor_class;

// The body of `_executing()`: the executing set kept in the thread-local `tls`.
nanobind::object executing_set(nanobind::handle tls);

// Whether `clock` is the constructor's default clock, `time.monotonic`.
bool is_default_clock(nanobind::handle clock);

}  // namespace ostrel::redadara

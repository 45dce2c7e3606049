// Shared by the three rescans of the forward window.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// `_clock()` minus `_hook_started_at`: how long the window has been open.
nanobind::object window_elapsed(nanobind::handle monitor);

// `_wrap_scope(_caller_globals)` under the scope lock, unless the monitor
// has stopped.
void rescan_caller(nanobind::handle monitor);

// Whether the window stays open: before `_HOOK_DEADLINE`, one rescan, then
// `_forward_pending()`; after it, False.
nanobind::object rescan_window(nanobind::handle module, nanobind::handle monitor);

}  // namespace ostrel::redadara

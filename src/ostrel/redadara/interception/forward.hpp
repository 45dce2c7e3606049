// Shared by the three rescans of the forward window.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// `_clock()` minus `_hook_started_at`: how long the window has been open.
nanobind::object window_elapsed(nanobind::handle monitor);

// `_wrap_scope(_caller_globals)` under the scope lock, unless the monitor
// has stopped.
void rescan_caller(nanobind::handle monitor);

}  // namespace ostrel::redadara

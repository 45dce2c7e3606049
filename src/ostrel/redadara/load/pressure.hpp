// The load query on the per-call path.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// The truth of what `_under_pressure()` returns for the monitor's
// `_load_gate`: false without a gate, else the gate's sustained overload.
bool load_pressure(nanobind::handle gate);

}  // namespace ostrel::redadara

// The load query on the per-call path.
#pragma once

#include <nanobind/nanobind.h>

#include "support/self_methods.hpp"

namespace ostrel::redadara {

// `_LoadGate` as made at import.
extern support::ClassTag load_gate_class;

// The truth of what `_under_pressure()` returns for the monitor's
// `_load_gate`: false without a gate, else the gate's sustained overload.
bool load_pressure(nanobind::handle gate);

}  // namespace ostrel::redadara

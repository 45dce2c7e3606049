// The load query on the per-call path.
#pragma once

#include <nanobind/nanobind.h>

#include "core/kept_reading.hpp"

namespace ostrel::redadara {

// The truth of what `_under_pressure()` returns for the monitor's
// `_load_gate`: false without a gate, else the gate's sustained overload.
bool load_pressure(nanobind::handle gate);

// The same answer where it can be read without running Python code: no
// gate, or the gate's plain flag while its query is the class's own; else
// unknown (the caller then asks the gate).
Known known_pressure(PyObject* gate);

}  // namespace ostrel::redadara

// What the monitors let go of when the program ends.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Registers, once in the process, the exit handler that drops what the
// stopped monitors still hold of the program (see core/exit_release.cpp).
// Called by start() before it registers the monitor's own stop, so that the
// handler runs after every monitor has stopped.
void release_program_at_exit(nanobind::handle module);

}  // namespace ostrel::redadara

// Monitors in a child made by os.fork().
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Notes `monitor`, which has just started, so that a child forked while it
// runs finds it detached (see core/fork.cpp); the first call in the process
// registers the child's handler with `os.register_at_fork`.
void detach_in_forked_children(nanobind::handle module, nanobind::handle monitor);

}  // namespace ostrel::redadara

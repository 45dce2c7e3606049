// The monitors started in the process, and what a child made by os.fork()
// does with them.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace ostrel::redadara {

// Notes `monitor`, which has just started, so that a child forked while it
// runs finds it detached (see core/fork.cpp); the first call in the process
// registers the child's handler with `os.register_at_fork`.
void detach_in_forked_children(nanobind::handle module, nanobind::handle monitor);

// The monitors noted so far that are still alive, in the order they first started.
std::vector<nanobind::object> started_monitors();

}  // namespace ostrel::redadara

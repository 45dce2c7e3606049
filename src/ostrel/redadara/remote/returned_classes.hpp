// Classes that come back from the remote side.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// cloudpickle ships a class defined in the main script or in a module
// registered by value together with its attributes, and unpickling it in
// the process that defined it writes those attributes back into the live
// class: the remote copies of the methods, which are plain functions,
// replace the monitor's method wrappers. After each remote run this puts
// the wrapper back over every method that came back that way, so the class
// stays monitored and stop() still finds what to restore.
void restore_method_wrappers(nanobind::handle module, nanobind::handle monitor);

}  // namespace ostrel::redadara

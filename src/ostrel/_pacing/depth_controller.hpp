// The DepthController class of `ostrel._pacing`.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::pacing {

// Builds the class; its methods read the module's globals at each call.
nanobind::object make_depth_controller(nanobind::handle module);

}  // namespace ostrel::pacing

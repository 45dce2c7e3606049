// What each part of `ostrel.stowage` contributes to the module body, in the
// order the body adds them.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::stowage {

// The import-time settings and fixed constants.
void add_settings(nanobind::handle module);  // settings.cpp

}  // namespace ostrel::stowage

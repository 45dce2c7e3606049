// The module globals bound at first use (core/deferred_globals.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Adds the module's `__getattr__` and `__dir__`, which bind and list them.
void add_deferred_globals(nanobind::handle module);

// The module's `logger` for a record below WARNING, or null when nothing
// can show such a record: the module's `logger` is not bound and the
// program never loaded `logging`, so no handler or level is set anywhere
// and the root's WARNING drops it. Binding the logger then would import
// logging (and traceback, textwrap, string...) into a program that has none.
nanobind::object quiet_logger(nanobind::handle module);

}  // namespace ostrel::redadara

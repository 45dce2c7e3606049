// The signature key, for the parts that compute it on every call.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// `_sig_key(func)` through the module global.
nanobind::object sig_key(nanobind::handle module, nanobind::handle func);

}  // namespace ostrel::redadara

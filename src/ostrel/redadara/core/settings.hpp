// Environment readers and the import-time settings of `ostrel.redadara`.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Binds `_is_finite`, `_env_float`, `_env_int`, `_env_bool` and `_env_tokens`.
void add_env_readers(nanobind::handle module);

// Reads the token lists, the constants and the numeric settings from the
// environment, in the module's order; only this reads the environment at import.
void add_settings(nanobind::handle module);

}  // namespace ostrel::redadara

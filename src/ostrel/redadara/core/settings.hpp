// Environment readers and the import-time settings of `ostrel.redadara`.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Binds `_is_finite`, `_env_float`, `_env_int`, `_env_bool` and `_env_tokens`.
void add_env_readers(nanobind::handle module);

// Reads the token lists, the constants and the numeric settings from the
// environment, in the module's order; only this reads the environment at import.
void add_settings(nanobind::handle module);

// `int(megabytes * 1024 * 1024)`; a product too large for a float (which
// `int()` refuses) gives the built-in limit of 256 MB instead.
nanobind::object payload_bytes(nanobind::handle megabytes);

}  // namespace ostrel::redadara

// A caller's value as exactly one percent-encoded URL path segment.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::pool {

// `str(value)` with every byte of its UTF-8 form other than letters, digits
// and "-._~" written as %XX. Raises ValueError, naming the parameter `what`,
// for "", "." and "..": after dot-segment removal they would address another
// resource with the caller's credentials.
nanobind::object path_segment(nanobind::handle value, const char* what);

}  // namespace ostrel::pool

// The lazy chunk sequence of a handler's result.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::serve {

// Makes the iterator type; called once when the module is loaded.
void make_chunks_type(nanobind::handle module);

// A new sequence over `response`. Nothing is looked at until the first
// chunk is requested.
nanobind::object new_chunks(nanobind::handle response);

}  // namespace ostrel::serve

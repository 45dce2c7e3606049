// Arguments whose buffers overlap. Pickling sends each argument on its own,
// so two views of one buffer (`f(base, base[:4])`) come back as independent
// arrays and the write-back's later copy overwrites the overlap: such a call
// cannot be carried back and stays here.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Whether two distinct objects that the write-back would copy into (numpy
// arrays, bytearrays and torch tensors among the arguments and among the
// attributes of instance arguments) may share memory: arrays and bytearrays
// by numpy's bounds test, tensors when their storages overlap on one device.
// The same object passed twice is one object and shares nothing with itself.
bool arguments_share_memory(nanobind::handle module, nanobind::handle args,
                            nanobind::handle kwargs);

// Whether such a buffer among the arguments may share memory with a
// distinct one that `func` reaches by name (a global its code names, a
// closure cell, a default, a member of a list, tuple or dict among those or
// an attribute of an instance, and the same of the helpers it names that
// share its globals): pickled apart, the two are two objects on the worker
// (`relax(GRID[2:6])` where `relax` reads `GRID`), so such a call stays
// here too.
bool arguments_share_reached_memory(nanobind::handle module, nanobind::handle func,
                                    nanobind::handle args, nanobind::handle kwargs);

}  // namespace ostrel::redadara

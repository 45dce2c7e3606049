// The local run of one wrapped call: a zero-argument callable that the
// dispatcher may run any number of times.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// For a function wrapper: each run reads `owner._original` and calls it with
// `args` and a fresh copy of `kwargs`.
nanobind::object function_thunk(nanobind::handle owner, nanobind::handle args,
                                nanobind::handle kwargs);

// For a monitored bound method: each run reads `owner._func` and `owner._obj`
// and calls `_func(_obj, *args, **kwargs)`.
nanobind::object method_thunk(nanobind::handle owner, nanobind::handle args,
                              nanobind::handle kwargs);

// Makes the thunk type; called once while the module is built.
void add_thunk_type(nanobind::handle module);

}  // namespace ostrel::redadara

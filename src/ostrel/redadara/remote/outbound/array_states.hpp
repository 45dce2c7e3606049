// What pickling leaves behind of the arrays an offloaded call is given.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// numpy pickles an array by its type, dtype, shape and bytes: a subclass's
// own attributes (its instance dictionary) and a cleared writeable flag do
// not reach the worker, which would compute with the class's defaults and
// write where the program cannot. They travel beside the call:
// {place among the call's objects: (own attributes or None, writeable)}
// (remote_run.py's array_states), or None when no array of the call has
// any, which one pass over the arguments tells for most calls. `refs`: the
// call's objects as numbered when it is sent.
nanobind::object outbound_array_states(nanobind::handle module, nanobind::handle args,
                                       nanobind::handle kwargs, nanobind::handle refs);

}  // namespace ostrel::redadara

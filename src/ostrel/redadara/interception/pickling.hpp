// How the function and method wrappers pickle: by reference to where the
// program binds them for pickle, multiprocessing and copy; as the plain
// function, by value, for cloudpickle, which ships it to a worker without
// `ostrel`.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// A wrapper's reduction: `qualname` itself while `module_name.qualname`
// names the wrapper and those are the names pickle reads from it
// (`own_names`); `pkgutil.resolve_name("module:qualname")` while it names
// the plain function or another wrapper of it; else the plain function
// through `copy.copy`, so that pickling fails as for the plain function.
nanobind::object reduce_by_reference(nanobind::handle wrapper, nanobind::handle plain,
                                     nanobind::handle module_name, nanobind::handle qualname,
                                     bool own_names);

// Puts the wrappers' by-value reducer into cloudpickle's own dispatch table
// when cloudpickle is loaded and its table lacks it; does nothing otherwise
// and never raises an `Exception`.
void adopt_cloudpickle();

// What `module_name.qualname` names among the loaded modules, as pickle
// looks a global up; null when either is not a string, a part is absent or
// the name is that of a local object. Nothing is imported.
nanobind::object named_object(nanobind::handle module_name, nanobind::handle qualname);

// The plain function inside a function or method wrapper, else null
// (interception/wrappers.cpp).
nanobind::object plain_function_of(nanobind::handle obj);

}  // namespace ostrel::redadara

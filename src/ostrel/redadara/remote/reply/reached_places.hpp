// The caller's objects that a reply names by their place in the state the
// call reaches (reached_places.py): found from the function that was
// called, step by step, through the names the worker followed. The proof
// has shown that state unchanged by the run, so what lies at a place here
// is what the worker's copy held there.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// The object that a reply's ("place", place, class name) stands for; for
// ("atom", place, value) the object there while it is that value, else the
// value; a numpy view made on an array for a ("view", root, ...) id, whose
// root is a place, a reference to one of the call's own objects (`objects`,
// reference -> object) or an array of the reply's own, loaded before it.
// `call` is (func, args, kwargs) of the call. Raises pickle.UnpicklingError
// when this process holds nothing of that class there, and _EffectsError
// when the caller's array is laid out otherwise than the worker's, so that
// no view of it can show the same elements.
nanobind::object placed_object(nanobind::handle module, nanobind::handle call,
                               nanobind::handle objects, nanobind::handle pid);

}  // namespace ostrel::redadara

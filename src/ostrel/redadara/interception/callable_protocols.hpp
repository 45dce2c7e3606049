// What a function wrapper shows of the function it holds, so that every
// protocol a function takes part in (binding as a descriptor, attributes,
// `__dict__`) finds the same through the wrapper.
#pragma once

#include <nanobind/nanobind.h>

#include "support/slot_types.hpp"

namespace ostrel::redadara {

// The instance layout of `_RedadaraCallable`.
using CallableObject = support::SlotObject<"_original", "_monitor", "_sig">;

// tp_descr_get: binds as its function binds, with the wrapper in the
// function's place.
PyObject* callable_get(PyObject* self, PyObject* obj, PyObject* type);

// tp_getattro and tp_setattro: the wrapper's own names are its own; every
// other attribute is the function's.
PyObject* callable_getattro(PyObject* self, PyObject* attr);
int callable_setattro(PyObject* self, PyObject* attr, PyObject* value);

// `__dict__`: the function's.
PyObject* callable_get_dict(PyObject* self, void*);
int callable_set_dict(PyObject* self, PyObject* value, void*);

}  // namespace ostrel::redadara

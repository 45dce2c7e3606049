// What an argument held and now holds, as the write-back compares and
// takes it.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Whether `now` holds exactly what `then` held: for a plain list, dict, set
// or bytearray (`then` its copy, or what was written into it, of the same
// type), member for member; anything else counts as unchanged. No Python
// code runs here, so no other thread can come between this test and a
// write right after it.
bool holds_same(PyObject* now, PyObject* then);

// An entry's (value,), or for an array (value, what its pickling left
// behind), as the value with that given back.
nanobind::object held_value(nanobind::handle held);

// The entry's digest of the object as the call found it, when it has one
// (at `at`).
nanobind::object before_digest(nanobind::handle entry, Py_ssize_t at);

// "argument 2", "argument 'scale'": an argument named by its key.
nanobind::object argument_label(nanobind::handle key);

}  // namespace ostrel::redadara

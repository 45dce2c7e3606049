// What the files of `_LoadGate` share: the methods each contributes and the
// error scopes of a sampling thread that never lets a measuring error out.
#pragma once

#include <vector>

#include "prelude.hpp"
#include "support/numbers.hpp"

namespace ostrel::redadara::load {

using support::ignoring_exceptions;

// Methods of `_LoadGate` kept in files of their own; load_gate.cpp puts them
// into the class in its order.
extern PyMethodDef step_def;              // load/hysteresis.cpp
extern PyMethodDef init_gpu_def;          // load/gpu.cpp
extern PyMethodDef gpu_devices_def;       // load/gpu.cpp
extern PyMethodDef refresh_children_def;  // load/sampling.cpp
extern PyMethodDef sample_def;            // load/sampling.cpp
extern PyMethodDef loop_def;              // load/loop.cpp

// The threads of `gate` that are in a cycle (sample, step, callback) now.
std::vector<nb::object> threads_in_a_cycle(nb::handle gate);  // load/loop.cpp

using support::compare;
using support::on_exception;

// float(value) as a C++ double: IEEE arithmetic on it is Python's float arithmetic.
inline double to_double(nb::handle value) {
    nb::object number = check(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(number.ptr());
}

}  // namespace ostrel::redadara::load

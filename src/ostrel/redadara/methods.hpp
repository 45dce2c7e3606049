// Monitor methods that other methods call on every dispatched call, so that
// SelfView can call them directly when nothing has replaced them.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara::methods {

#define OSTREL_DECLARE_METHOD(fn) \
    PyObject* fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

OSTREL_DECLARE_METHOD(executing);          // core/monitor.cpp
OSTREL_DECLARE_METHOD(dispatch_inner);     // core/dispatch.cpp
OSTREL_DECLARE_METHOD(record_local_time);  // core/dispatch.cpp
OSTREL_DECLARE_METHOD(should_offload);     // core/admission.cpp
OSTREL_DECLARE_METHOD(predict_heavy);      // analysis/heaviness.cpp
OSTREL_DECLARE_METHOD(relaxed_heavy);      // analysis/heaviness.cpp
OSTREL_DECLARE_METHOD(under_pressure);     // load/pressure.cpp
OSTREL_DECLARE_METHOD(get_src);            // analysis/heaviness.cpp
OSTREL_DECLARE_METHOD(offload_safety);     // analysis/safety_chain.cpp
OSTREL_DECLARE_METHOD(self_mutates_gate);  // analysis/self_mutation.cpp
OSTREL_DECLARE_METHOD(transitive_effect);  // analysis/callee_walk.cpp
OSTREL_DECLARE_METHOD(cheap_size);         // analysis/payload_size.cpp
OSTREL_DECLARE_METHOD(fast_unpicklable);   // analysis/picklability.cpp
OSTREL_DECLARE_METHOD(picklable);          // analysis/picklability.cpp

#undef OSTREL_DECLARE_METHOD

}  // namespace ostrel::redadara::methods

// Monitor methods that other methods call on every dispatched call, so that
// SelfView can call them directly when nothing has replaced them.
#pragma once

#include <nanobind/nanobind.h>

#include "support/signature.hpp"

namespace ostrel::redadara::methods {

namespace nb = nanobind;

// Each declared once: its body, defined in the file named, and its
// signature, from which its table entry (OSTREL_SIGNED_SELF) and the entry
// `::call` that SelfView calls come.
nb::object executing(nb::handle module, nb::handle self);  // core/monitor.cpp
using Executing = support::Signed<"_RedadaraMonitor._executing", "self", executing>;

nb::object dispatch_inner(nb::handle module, nb::handle self, nb::handle func, nb::handle args,
                          nb::handle kwargs, nb::handle sig, nb::handle label, nb::handle thunk,
                          nb::handle is_method);  // core/dispatch.cpp
using DispatchInner =
    support::Signed<"_RedadaraMonitor._dispatch_inner",
                    "self, func, args, kwargs, sig, name, thunk, is_method", dispatch_inner>;

nb::object record_local_time(nb::handle module, nb::handle self, nb::handle func, nb::handle sig,
                             nb::handle dt, nb::handle why);  // core/dispatch.cpp
using RecordLocalTime = support::Signed<"_RedadaraMonitor._record_local_time",
                                        "self, func, sig, dt, reason", record_local_time>;

nb::object should_offload(nb::handle module, nb::handle self, nb::handle func, nb::handle args,
                          nb::handle kwargs, nb::handle is_method);  // core/admission.cpp
using ShouldOffload = support::Signed<"_RedadaraMonitor._should_offload",
                                      "self, func, args, kwargs, is_method=False", should_offload>;

nb::object under_pressure(nb::handle module, nb::handle self);  // load/pressure.cpp
using UnderPressure = support::Signed<"_RedadaraMonitor._under_pressure", "self", under_pressure>;

#define OSTREL_DECLARE_METHOD(fn) \
    PyObject* fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

OSTREL_DECLARE_METHOD(predict_heavy);      // analysis/heaviness.cpp
OSTREL_DECLARE_METHOD(relaxed_heavy);      // analysis/heaviness.cpp
OSTREL_DECLARE_METHOD(get_src);            // analysis/heaviness.cpp
OSTREL_DECLARE_METHOD(offload_safety);     // analysis/safety_chain.cpp
OSTREL_DECLARE_METHOD(self_mutates_gate);  // analysis/self_mutation.cpp
OSTREL_DECLARE_METHOD(transitive_effect);  // analysis/callee_walk.cpp
OSTREL_DECLARE_METHOD(cheap_size);         // analysis/payload_size.cpp
OSTREL_DECLARE_METHOD(fast_unpicklable);   // analysis/picklability.cpp
OSTREL_DECLARE_METHOD(picklable);          // analysis/picklability.cpp

#undef OSTREL_DECLARE_METHOD

}  // namespace ostrel::redadara::methods

// Monitor methods that other methods call on every dispatched call, so that
// SelfView can call them directly when nothing has replaced them.
#pragma once

#include <nanobind/nanobind.h>

#include "support/signature.hpp"

namespace ostrel::redadara {

namespace nb = nanobind;

// The bodies of the `Signed` methods below.
// analysis/heaviness.cpp
nb::object get_src(nb::handle module, nb::handle self, nb::handle func);
nb::object predict_heavy(nb::handle module, nb::handle self, nb::handle func);
nb::object relaxed_heavy(nb::handle module, nb::handle self, nb::handle func);
// analysis/self_mutation.cpp
nb::object self_mutates_gate(nb::handle module, nb::handle self, nb::handle func);
// analysis/callee_walk.cpp
nb::object transitive_effect(nb::handle module, nb::handle self, nb::handle func);
// analysis/payload_size.cpp
nb::object cheap_size(nb::handle module, nb::handle self, nb::handle call_args,
                      nb::handle call_kwargs);
// analysis/picklability.cpp
nb::object fast_unpicklable(nb::handle module, nb::handle self, nb::handle func,
                            nb::handle call_args, nb::handle call_kwargs);
nb::object picklable(nb::handle module, nb::handle self, nb::handle call_args,
                     nb::handle call_kwargs);

}  // namespace ostrel::redadara

namespace ostrel::redadara::methods {

#define OSTREL_DECLARE_METHOD(fn) \
    PyObject* fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

OSTREL_DECLARE_METHOD(executing);          // core/monitor.cpp
OSTREL_DECLARE_METHOD(dispatch_inner);     // core/dispatch.cpp
OSTREL_DECLARE_METHOD(record_local_time);  // core/dispatch.cpp
OSTREL_DECLARE_METHOD(should_offload);     // core/admission.cpp
OSTREL_DECLARE_METHOD(under_pressure);     // load/pressure.cpp

#undef OSTREL_DECLARE_METHOD

using support::Signed;

using GetSrc = Signed<"_RedadaraMonitor._get_src", "self, func", redadara::get_src>;
using PredictHeavy =
    Signed<"_RedadaraMonitor._predict_heavy", "self, func", redadara::predict_heavy>;
using RelaxedHeavy =
    Signed<"_RedadaraMonitor._relaxed_heavy", "self, func", redadara::relaxed_heavy>;
using SelfMutatesGate =
    Signed<"_RedadaraMonitor._self_mutates_gate", "self, func", redadara::self_mutates_gate>;
using TransitiveEffect =
    Signed<"_RedadaraMonitor._transitive_effect", "self, func", redadara::transitive_effect>;
using CheapSize =
    Signed<"_RedadaraMonitor._cheap_size", "self, args, kwargs", redadara::cheap_size>;
using FastUnpicklable = Signed<"_RedadaraMonitor._fast_unpicklable", "self, func, args, kwargs",
                               redadara::fast_unpicklable>;
using Picklable = Signed<"_RedadaraMonitor._picklable", "self, args, kwargs", redadara::picklable>;

// The two verdict methods under the names core/admission.cpp passes to
// SelfView::call.
inline constexpr support::Fastcall predict_heavy = &PredictHeavy::call;
inline constexpr support::Fastcall relaxed_heavy = &RelaxedHeavy::call;

}  // namespace ostrel::redadara::methods

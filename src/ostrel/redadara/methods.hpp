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

namespace nb = nanobind;

// Each declared once: its body, defined in the file named, and its
// signature, from which its table entry (OSTREL_SIGNED) and the entry
// `::call` that SelfView calls come.
nb::object executing(nb::handle module, nb::handle self);  // core/monitor.cpp
using Executing = support::Method<"_RedadaraMonitor._executing", "", executing>;

nb::object dispatch_inner(nb::handle module, nb::handle self, nb::handle func, nb::handle args,
                          nb::handle kwargs, nb::handle sig, nb::handle label, nb::handle thunk,
                          nb::handle is_method);  // decision/dispatch.cpp
using DispatchInner =
    support::Method<"_RedadaraMonitor._dispatch_inner",
                    "func, args, kwargs, sig, name, thunk, is_method", dispatch_inner>;

nb::object record_local_time(nb::handle module, nb::handle self, nb::handle func, nb::handle sig,
                             nb::handle dt, nb::handle why);  // decision/dispatch.cpp
using RecordLocalTime = support::Method<"_RedadaraMonitor._record_local_time",
                                        "func, sig, dt, reason", record_local_time>;

nb::object should_offload(nb::handle module, nb::handle self, nb::handle func, nb::handle args,
                          nb::handle kwargs, nb::handle is_method);  // decision/admission.cpp
using ShouldOffload = support::Method<"_RedadaraMonitor._should_offload",
                                      "func, args, kwargs, is_method=False", should_offload>;

nb::object under_pressure(nb::handle module, nb::handle self);  // load/pressure.cpp
using UnderPressure = support::Method<"_RedadaraMonitor._under_pressure", "", under_pressure>;

// The analysis methods, whose bodies are declared above.
using support::Method;

using GetSrc = Method<"_RedadaraMonitor._get_src", "func", redadara::get_src>;
using PredictHeavy =
    Method<"_RedadaraMonitor._predict_heavy", "func", redadara::predict_heavy>;
using RelaxedHeavy =
    Method<"_RedadaraMonitor._relaxed_heavy", "func", redadara::relaxed_heavy>;
using SelfMutatesGate =
    Method<"_RedadaraMonitor._self_mutates_gate", "func", redadara::self_mutates_gate>;
using TransitiveEffect =
    Method<"_RedadaraMonitor._transitive_effect", "func", redadara::transitive_effect>;
using CheapSize =
    Method<"_RedadaraMonitor._cheap_size", "args, kwargs", redadara::cheap_size>;
using FastUnpicklable = Method<"_RedadaraMonitor._fast_unpicklable", "func, args, kwargs",
                               redadara::fast_unpicklable>;
using Picklable = Method<"_RedadaraMonitor._picklable", "args, kwargs", redadara::picklable>;

}  // namespace ostrel::redadara::methods

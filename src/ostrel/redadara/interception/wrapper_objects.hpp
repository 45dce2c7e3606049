// The instances of the wrapper classes and what their files share: each
// instance holds its slots and its kept reading of the monitor.
#pragma once

#include <nanobind/nanobind.h>

#include "core/kept_reading.hpp"
#include "interception/callable_protocols.hpp"
#include "support/recursion.hpp"
#include "support/slot_types.hpp"

namespace ostrel::redadara {

namespace nb = nanobind;

// A wrapper's instance: its slots and its kept reading of the monitor,
// whose references the collector sees.
template <class Slots>
struct Watching : Slots {
    KeptReading reading;

    static KeptReading& reading_of(PyObject* self) {
        return static_cast<Watching*>(Slots::of(self))->reading;
    }
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        if (int visited = Slots::traverse(self, visit, arg)) return visited;
        return reading_of(self).traverse(visit, arg);
    }
    static int clear(PyObject* self) {
        reading_of(self).forget();
        return Slots::clear(self);
    }
};

// The wrapper's reading for its `monitor`, plain function `func` and key
// `sig`, taken afresh when it no longer holds; null when none can be kept
// (the call or lookup then reads the monitor as a Python wrapper would).
template <class Layout>
const KeptReading* kept_reading(PyObject* self, nb::handle monitor, nb::handle func,
                                nb::handle sig) {
    if (!sig.is_valid()) return nullptr;  // an unset slot: the full road raises
    KeptReading& reading = Layout::reading_of(self);
    if (reading.holds(monitor.ptr(), func.ptr(), sig.ptr()) || reading.take(monitor, func, sig))
        return &reading;
    return nullptr;
}

using Callable = CallableObject;
using CallableLayout = Watching<Callable>;
using Method = support::SlotObject<"_func", "_monitor", "_name", "_sig">;
using MethodLayout = Watching<Method>;
using Bound = support::SlotObject<"_func", "_obj", "_monitor", "_sig", "_name">;
using BoundLayout = Watching<Bound>;

// Deep recursion through wrapped functions raises RecursionError instead of
// exhausting the C stack.
class RecursionGuard : public support::RecursionGuard {
public:
    RecursionGuard() : support::RecursionGuard(" while calling a monitored function") {}
};

// callable(*args) from a vector: a plain function through its own entry,
// as the interpreter calls it, anything else as any caller would.
inline PyObject* call_vector(PyObject* callable, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
    if (PyFunction_Check(callable))
        return reinterpret_cast<PyFunctionObject*>(callable)->vectorcall(callable, args, nargsf,
                                                                         kwnames);
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// `_func(_obj, *args, **kwargs)` from a call's vector (wrappers.cpp).
nb::object call_with_instance(nb::handle func, nb::handle obj, PyObject* const* args,
                              size_t nargsf, PyObject* kwnames);

// The monitored bound method the descriptor `self` gives for `obj`, made
// through the module global as a Python descriptor makes it
// (method_descriptor.cpp).
nb::object monitored_bound(PyObject* self, nb::handle func, PyObject* obj, nb::handle monitor);

// The `_RedadaraMethod` type (method_descriptor.cpp).
nb::object make_method_type(nb::handle module);

}  // namespace ostrel::redadara

// Tracers, profilers, debuggers and coverage tools see a call only where it
// runs: run remotely, its lines would show as not run, its time would be
// missing from the profile and its breakpoints never reached. So a call
// that something watches runs locally.
//
// What watches: the calling thread's trace function (sys.settrace, and
// threading.settrace for the threads it started) and profile function, read
// from the thread's state; and any sys.monitoring tool (coverage's sysmon
// core, cProfile, a program's own), which watches every thread. The
// monitor's own first-sight hook is no watcher, but the tracer it passes
// events on to is; so are none of the tools this package's signal watch
// takes while a call is away. The admission decision asks only for a call
// that passed its cheap tests, just before the safety chain.

#include "decision/watchers.hpp"

#include <cstring>

#include "core/monitor.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

// sys.monitoring's tool ids; 6 and 7 are those of sys.settrace and
// sys.setprofile, read from the thread's state instead.
constexpr int kToolIds = 6;

// The names this package's modules take a tool id under
// (support/program_signal.cpp).
constexpr const char* kOwnTools[] = {"ostrel.redadara", "ostrel.stowage"};

// Whether `tracer` is a monitor's first-sight hook, and that monitor.
PyObject* hooking_monitor(PyObject* tracer) {
    if (!PyCFunction_Check(tracer)) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(tracer);
    if (!self || !PyObject_TypeCheck(self, monitor_class.type)) return nullptr;
    const char* method = reinterpret_cast<PyCFunctionObject*>(tracer)->m_ml->ml_name;
    return std::strcmp(method, "_first_sight_hook") == 0 ? self : nullptr;
}

// Whether the thread has a tracer past first-sight hooks (a hook passes
// every event on to the tracer it found).
bool traced_beyond_hooks(PyThreadState* state) {
    if (!state->c_tracefunc) return false;
    // A tracer set from C may have no object: it watches all the same.
    if (!state->c_traceobj) return true;
    nb::object tracer = nb::borrow(state->c_traceobj);
    // A hook may pass events on to another hook (of a monitor started over
    // an earlier one's, or of its own from an earlier start); a ring of them
    // ends nowhere.
    for (int depth = 0; depth < 8; ++depth) {
        PyObject* monitor = hooking_monitor(tracer.ptr());
        if (!monitor) return true;
        tracer = nb::getattr(monitor, name<"_original_trace">());
        if (tracer.is_none()) return false;
    }
    return false;
}

// The name of a sys.monitoring tool that is not this package's, or an
// invalid object.
nb::object foreign_tool(nb::handle module) {
    nb::object sys = global(module, name<"sys">());
    nb::object monitoring = support::optional_attr(sys, nb::str("monitoring"));
    if (!monitoring.is_valid()) return nb::object();
    nb::object get_tool = nb::getattr(monitoring, "get_tool");
    for (int id = 0; id < kToolIds; ++id) {
        nb::object tool = get_tool(id);
        if (tool.is_none()) continue;
        bool own = false;
        for (const char* name : kOwnTools)
            own = own || (PyUnicode_Check(tool.ptr()) && PyUnicode_EqualToUTF8(tool.ptr(), name));
        if (!own) return tool;
    }
    return nb::object();
}

}  // namespace

nb::object call_watcher(nb::handle module) {
    PyThreadState* state = PyThreadState_Get();
    if (traced_beyond_hooks(state)) return nb::str("a trace function");
    if (state->c_profilefunc) return nb::str("a profile function");
    if (nb::object tool = foreign_tool(module); tool.is_valid())
        return nb::str("the sys.monitoring tool {!r}").format(tool);
    return nb::object();
}

}  // namespace ostrel::redadara

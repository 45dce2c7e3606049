// What ostrel.redadara keeps for the process, in one place. It is set by
// the module's one initialisation (a second one in the process raises
// ImportError) and read from here only.
#pragma once

#include <nanobind/nanobind.h>

#include "support/self_methods.hpp"

namespace ostrel::redadara {

struct ModuleState {
    PyObject* module = nullptr;        // the module object, kept for the process
    support::ClassTag monitor_class;   // `_RedadaraMonitor` as made; see SelfView
    support::ClassTag decision_class;  // `Decision` as made
    PyObject* made_action = nullptr;   // the enum classes the module made
    PyObject* made_reason = nullptr;
    PyTypeObject* bound_type = nullptr;  // `_BoundRedadara`, for its equality
    PyTypeObject* thunk_type = nullptr;  // the deferred local run of one call
    // Raised by the dictionary watcher whenever a watched instance
    // dictionary gains a key that may hide a method (see SelfView).
    unsigned long long shadow_epoch = 0;

    // The constructors' defaults that name settings, bound when the classes
    // are made at import, as a Python default argument is.
    struct {
        PyObject* min_seconds = nullptr;
        PyObject* max_payload_bytes = nullptr;
        PyObject* cooldown_base = nullptr;
        PyObject* cooldown_cap = nullptr;
        PyObject* clock = nullptr;
    } monitor_defaults;
    struct {
        PyObject* sample_interval = nullptr;
        PyObject* n_on = nullptr;
        PyObject* n_off = nullptr;
        PyObject* mem_on = nullptr;
        PyObject* mem_off = nullptr;
    } gate_defaults;
};

inline ModuleState module_state;

// The module the methods of its plain classes receive; see self_methods.hpp.
inline PyObject* method_module() { return module_state.module; }

}  // namespace ostrel::redadara

// What ostrel.serve keeps for the process, in one place. It is set by the
// module's one initialisation (a second one in the process raises
// ImportError) and read from here only.
#pragma once

#include <nanobind/nanobind.h>

#include "support/self_methods.hpp"

namespace ostrel::serve {

struct ModuleState {
    PyObject* module = nullptr;              // the module object, kept for the process
    support::ClassTag alive_class;           // `_TurnAlive` as made; see SelfView
    support::ClassTag event_class;           // threading.Event as found at import
    PyObject* stdlib_b64encode = nullptr;    // base64.b64encode as found at import
    // A handler's answer as text chunks; kept for the process, as sequences
    // may outlive the module's namespace at exit.
    PyTypeObject* chunks_type = nullptr;
};

inline ModuleState module_state;

// The module the methods of its plain classes receive; see self_methods.hpp.
inline PyObject* method_module() { return module_state.module; }

}  // namespace ostrel::serve

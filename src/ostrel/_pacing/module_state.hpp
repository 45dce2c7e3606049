// What ostrel._pacing keeps for the process, in one place. It is set by the
// module's one initialisation (a second one in the process raises
// ImportError) and read from here only.
#pragma once

#include "support/self_methods.hpp"

namespace ostrel::pacing {

struct ModuleState {
    PyObject* module = nullptr;  // the module object, kept for the process
    // DepthController as made; while it is unmodified no descriptor can
    // stand between a method and the storage.
    support::ClassTag controller_class;
};

inline ModuleState module_state;

// The module the methods of DepthController receive.
inline PyObject* method_module() { return module_state.module; }

}  // namespace ostrel::pacing

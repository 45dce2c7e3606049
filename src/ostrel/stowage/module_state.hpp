// What ostrel.stowage keeps for the process, in one place. It is set by the
// module's one initialisation (a second one in the process raises
// ImportError) and read from here only.
#pragma once

#include <nanobind/nanobind.h>

#include "support/self_methods.hpp"

namespace ostrel::stowage {

struct ModuleState {
    PyObject* module = nullptr;   // the module object, kept for the process
    support::ClassTag file_class;  // `_RemoteFile` as made; see SelfView
    support::ClassTag dir_class;   // `_RemoteDir` as made
    // The byte stream an upload reads; not a name of the module, kept for
    // the process.
    PyTypeObject* stream_type = nullptr;
    // The pickled payload an upload makes; not a name of the module either.
    PyTypeObject* payload_type = nullptr;
    // type(io.BytesIO().getbuffer().obj): what exports a BytesIO's bytes.
    PyTypeObject* bytes_io_buffer_type = nullptr;
};

inline ModuleState module_state;

// The module the methods of its plain classes receive; see self_methods.hpp.
inline PyObject* method_module() { return module_state.module; }

}  // namespace ostrel::stowage

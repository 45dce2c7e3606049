// The caller's settings that a remote run must see to behave as a local run
// in this process would: the environment, the warning filters, logger
// levels, numpy's error state and print options, the decimal context, the
// command line, the encodings of the standard streams, the recursion limit
// and the int max str digits, and the libraries' settings
// (library_settings.hpp). Each is carried only while the module that holds
// it is loaded here. The interpreter options that change what code does go
// too: the worker runs no call whose options differ from its own.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// The settings of the calling thread, as the remote run applies them
// (remote_run.py, `_Settings` and `_Streams`).
nanobind::object call_settings(nanobind::handle module);

// The same settings as they travel: cloudpickled, the pickle made anew only
// when the settings changed. Made while the called function's module is
// registered for by-value pickling, as the call itself is pickled.
nanobind::object pickled_settings(nanobind::handle module);

}  // namespace ostrel::redadara

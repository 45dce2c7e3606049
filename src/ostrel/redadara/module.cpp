// ostrel.redadara: finds a program's heavy functions, wraps them in place and
// decides call by call whether each runs here or on the remote service.
//
// The module body binds its names in a fixed order, each step relying on the
// names bound before it. Importing starts nothing: no thread, lock, exit
// handler, trace function, log record or warning.

#include <nanobind/nanobind.h>

#include "prelude.hpp"
#include "core/deferred_globals.hpp"
#include "core/records.hpp"
#include "core/replacements.hpp"
#include "core/settings.hpp"
#include "parts.hpp"
#include "support/module.hpp"

namespace nb = nanobind;
using namespace ostrel::redadara;

OSTREL_MODULE(redadara, m, R"(Send a program's heavy function calls to the remote compute service.

Call redadara() once near the top of the program's main module, after its
imports and before the functions it is to watch. It returns the
process-wide monitor, which wraps the module's functions predicted heavy
(from source tokens, names and the heavy libraries they reach) and the
public methods of its classes in place, also the functions defined below
the call. Each call of a wrapped function is then decided on its own: it
runs here, or it goes through the service client (ostrel.client.Lumbra),
with this process's settings, and proves on the remote side what it
changed; the post-call state of the arguments it mutated is copied back
into the caller's objects and its output, log records and warnings are
replayed here. A remote run that changed what cannot come back, and any
failure of the decision or of the remote path, runs the function locally;
nothing of it is raised into the program.

Importing the module starts nothing: no thread, lock, exit handler, trace
function, log record or warning, and it loads no standard module but enum
(those the monitor uses, such as inspect, are loaded by redadara() or
where first used). The OSTREL_REDADARA_* settings that tune
the load sensing, the heaviness tests and the safety chain are read once
at import; a malformed or non-finite number leaves the built-in default.

Records: Action (offload or local), Reason (why), Decision (both). Log
records go to the logger "ostrel.redadara"; the module adds no handler.)") {
    module_state.module = nb::borrow(m).release().ptr();
    // Only what the body needs; the other standard modules it uses, `logger`
    // and the typing names are bound at first use (core/deferred_globals.cpp).
    for (const char* name : {"atexit", "enum", "os", "sys", "time", "types"})
        nb::setattr(m, name, nb::module_::import_(name));
    add_deferred_globals(m);

    add_basics(m);
    add_env_readers(m);
    add_settings(m);
    add_records(m);
    add_shims(m);
    ostrel::support::add_functions(m, interception_functions);
    ostrel::support::add_functions(m, user_code_functions);
    ostrel::support::add_functions(m, analysis_functions);
    ostrel::support::add_functions(m, load_functions);
    ostrel::support::add_functions(m, self_mutation_functions);
    ostrel::support::add_functions(m, live_cuda_functions);
    ostrel::support::add_functions(m, payload_size_functions);
    nb::setattr(m, "_UNPICKLABLE_TYPES", nb::none());  // filled on first use
    ostrel::support::add_functions(m, picklability_functions);
    add_atom_functions(m);
    ostrel::support::add_functions(m, state_class_functions);
    ostrel::support::add_functions(m, sync_functions);
    add_probes(m);
    add_wrapper_classes(m);
    add_load_gate_class(m);
    add_monitor_class(m);
    add_entry(m);
    watch_replacements(m);
}

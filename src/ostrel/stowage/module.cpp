// ostrel.stowage: large call arguments go to the service's data store once,
// travel as data keys and are put back on the remote side; local file and
// directory arguments travel packed in carriers.
//
// The module body binds its names in a fixed order, each step relying on the
// names bound before it. Importing touches no network, starts no thread and
// imports neither httpx nor cloudpickle: the functions that need them import
// them when they run.

#include <nanobind/nanobind.h>

#include "file_carriers.hpp"
#include "parts.hpp"
#include "module_state.hpp"
#include "support/functions.hpp"
#include "support/module.hpp"
#include "support/self_methods.hpp"

namespace nb = nanobind;
using namespace ostrel::stowage;

OSTREL_MODULE(stowage, m) {
    module_state.module = nb::borrow(m).release().ptr();
    for (const char* name : {"functools", "hashlib", "logging", "os", "sys", "threading"})
        nb::setattr(m, name, nb::module_::import_(name));
    nb::setattr(m, "Path", nb::module_::import_("pathlib").attr("Path"));
    nb::module_ typing = nb::module_::import_("typing");
    for (const char* name : {"Any", "Callable", "Optional"})
        nb::setattr(m, name, typing.attr(name));
    nb::setattr(m, "logger", nb::getattr(m, "logging").attr("getLogger")("ostrel.stowage"));

    add_settings(m);
    add_byte_stream_type(m);
    ostrel::support::add_functions(m, stream_functions);
    ostrel::support::add_functions(m, size_functions);
    ostrel::support::add_functions(m, multipart_functions);
    add_resolving_wrapper(m);
    add_offloader_class(m);
    add_file_carriers(m);
}

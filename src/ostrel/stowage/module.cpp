// ostrel.stowage: large call arguments go to the service's data store once,
// travel as data keys and are put back on the remote side; local file and
// directory arguments travel packed in carriers.
//
// The module body binds its names in a fixed order, each step relying on the
// names bound before it. Importing touches no network, starts no thread and
// imports neither httpx nor cloudpickle: the functions that need them import
// them when they run.

#include <nanobind/nanobind.h>

#include "carriers/file_carriers.hpp"
#include "parts.hpp"
#include "module_state.hpp"
#include "support/functions.hpp"
#include "support/module.hpp"
#include "support/self_methods.hpp"

namespace nb = nanobind;
using namespace ostrel::stowage;

OSTREL_MODULE(stowage, m, R"(Large call arguments through the service's data store, and file and
directory arguments as carriers.

DataOffloader uploads each argument of a call whose estimate_arg_size()
reaches its threshold, once per content, and gives back a wrapper that
downloads and checks the values where the call runs; flush_keys() and
flush_all() delete the uploads afterwards. resolve_file_args() turns local
file and directory paths among a call's arguments into carriers that are
written out into owner-only temporary directories where they are first
used as paths.

Settings, read once at import with int() (a value int() refuses, an empty
one included, fails the import with that ValueError):

    LUMBRA_DATA_MULTIPART_THRESHOLD_BYTES  134217728  multipart above this
    LUMBRA_DATA_MULTIPART_PART_SIZE_BYTES   67108864  part size
    LUMBRA_DATA_UPLOAD_CONCURRENCY                 4  parts in flight
    LUMBRA_DATA_UPLOAD_MAX_RETRIES                 5  attempts per part

Importing starts nothing and needs neither httpx nor cloudpickle; the calls
that use them import them. Log records go to the logger "ostrel.stowage";
the API key and the query of presigned URLs never appear in them.)") {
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
    add_pickled_payload_type(m);
    ostrel::support::add_functions(m, stream_functions);
    ostrel::support::add_functions(m, size_functions);
    ostrel::support::add_functions(m, multipart_functions);
    add_resolving_wrapper(m);
    add_offloader_class(m);
    add_file_carriers(m);
}

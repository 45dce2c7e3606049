// ostrel.pool: the organisation's team data pool and saved environments on
// the service's HTTP API. Importing reads no environment and sends nothing;
// httpx is imported by each call that makes a request.

#include <nanobind/nanobind.h>

#include "functions.hpp"
#include "support/functions.hpp"

namespace nb = nanobind;

NB_MODULE(pool, m) {
    m.attr("os") = nb::module_::import_("os");
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");

    // A reserved name that never resolves: without a configured URL the key
    // goes nowhere.
    m.attr("DEFAULT_API_URL") = "https://api.ostrel.example";

    for (PyMethodDef* table :
         {ostrel::pool::frame_functions, ostrel::pool::pool_functions,
          ostrel::pool::environment_functions, ostrel::pool::requirements_functions,
          ostrel::pool::dataset_functions})
        ostrel::support::add_functions(m, table);
}

// ostrel.pool: the organisation's team data pool and saved environments on
// the service's HTTP API. Importing reads no environment and sends nothing;
// httpx is imported by each call that makes a request.

#include <nanobind/nanobind.h>

#include "functions.hpp"
#include "support/functions.hpp"
#include "support/module.hpp"

namespace nb = nanobind;

OSTREL_MODULE(pool, m) {
    nb::setattr(m, "os", nb::module_::import_("os"));
    nb::module_ typing = nb::module_::import_("typing");
    nb::setattr(m, "Any", typing.attr("Any"));
    nb::setattr(m, "Optional", typing.attr("Optional"));

    // A reserved name that never resolves: without a configured URL the key
    // goes nowhere.
    nb::setattr(m, "DEFAULT_API_URL", nb::str("https://api.ostrel.example"));

    for (PyMethodDef* table :
         {ostrel::pool::frame_functions, ostrel::pool::pool_functions,
          ostrel::pool::environment_functions, ostrel::pool::requirements_functions,
          ostrel::pool::dataset_functions})
        ostrel::support::add_functions(m, table);
}

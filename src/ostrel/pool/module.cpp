// ostrel.pool: the organisation's team data pool and saved environments on
// the service's HTTP API. Importing reads no environment and sends nothing;
// httpx is imported by each call that makes a request.

#include <nanobind/nanobind.h>

#include "prelude.hpp"
#include "functions.hpp"
#include "support/module.hpp"

namespace nb = nanobind;

OSTREL_MODULE(pool, m, R"(Client of an organisation's team data pool and saved environments.

Team data pool: share(), list_items(), remove(), list_datasets(),
get_dataset() and fetch_dataset_entries(). Saved software environments:
save_environment(), list_environments(), get_environment(),
delete_environment(). Local, without a request: parse_requirements_text()
and merge_environment().

Each request function makes one HTTP request with httpx's one-shot
functions (httpx is imported by the call, not with this module) and returns
the reply decoded from JSON. The module keeps nothing between calls: no
client, no cache, no retry, no log.

Credentials are resolved anew at every call, arguments first:

    API key   api_key, else $OSTREL_API_KEY, else $LUMBRA_API_KEY
              (none: RuntimeError, nothing is sent)
    base URL  api_url, else $OSTREL_API_URL, else DEFAULT_API_URL,
              trailing "/" removed

The key travels only as the "Authorization: Bearer <key>" header; it is
never logged or put into an error message. A reply status of 400 or above
raises RuntimeError("Pool request failed (<status>): <detail>").)") {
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

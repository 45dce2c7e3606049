// Environment variables as a module's Python code reads them.
#pragma once

#include <nanobind/nanobind.h>

#include "support/globals.hpp"
#include "support/names.hpp"
#include "support/objects.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// os.environ.get(variable), through the module's `os` global, looked up at
// each call so that a program or a test that replaces it is obeyed.
inline nb::object environ_get(nb::handle module, nb::handle variable) {
    nb::object environ = nb::getattr(global(module, name<"os">()), name<"environ">());
    return call_method(environ, name<"get">(), variable);
}

}  // namespace ostrel::support

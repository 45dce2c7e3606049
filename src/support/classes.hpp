// Plain Python classes whose methods are C++ functions.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"
#include "support/functions.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// `type(name, bases, namespace)` with the module and qualified name set and
// the namespace's "__doc__" as the docstring (none when it has none), exactly
// as a `class` statement of that module would make it.
inline nb::object make_class(nb::handle module, const char* name, nb::handle bases,
                             nb::dict namespace_) {
    namespace_["__module__"] = nb::getattr(module, "__name__");
    namespace_["__qualname__"] = nb::str(name);
    if (!namespace_.contains("__doc__")) namespace_["__doc__"] = nb::none();
    nb::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    return type_type(nb::str(name), bases, namespace_);
}

}  // namespace ostrel::support

// The signature key, for the parts that compute it on every call.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// `_sig_key(func)` through the module global.
nanobind::object sig_key(nanobind::handle module, nanobind::handle func);

// The same, giving back `known` (a key made earlier for `func`, as the
// wrappers keep it) while `_sig_key` is the module's own and the function's
// code still yields an equal key.
nanobind::object sig_key(nanobind::handle module, nanobind::handle func, nanobind::handle known);

// Whether `known` is the key the plain function `func` yields now (its
// code's file, qualified name and first line), compared without making one.
bool yields_key(PyObject* func, PyObject* known);

// Whether `fn` is the module's own `_sig_key`.
bool is_own_sig_key(nanobind::handle fn);

}  // namespace ostrel::redadara

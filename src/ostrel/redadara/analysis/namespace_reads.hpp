// Reads of a module's namespace as a whole. A function travels with the
// values of the names its code names, not with its module: on the worker,
// `globals()` holds only those, and the module found by name is the
// worker's. What the text alone shows is told from the parsed text; what
// only the names' values tell (is this `globals` the builtin? does `N`
// hold `sys`?) is asked of the function.
#pragma once

#include "analysis/outer_state.hpp"
#include "analysis/syntax_tree.hpp"

namespace ostrel::redadara {

// `import __main__`, `from __main__ import ...`.
bool imports_main(const AstTypes& ast, nb::handle import);

// An attribute read that reaches a namespace: `f.__globals__`, a frame's
// `f_globals`.
bool namespace_attribute(nb::handle attribute);

// Whether `call` (an `ast.Call`) gives what it runs no namespace of its
// own: no second argument, or None there, and no `globals=`.
bool without_namespace(const AstTypes& ast, nb::handle call);

// Whether `call`, calling the function named `called` (null: no name),
// imports a module by the name the program's module has: `__import__` or
// `import_module` of "__main__", or of `__name__` (then `by_module_name`
// is set, for the caller to tell whether that name is the module's).
bool imports_by_own_name(const AstTypes& ast, nb::handle call, nb::handle called,
                         bool& by_module_name);

// Whether `f`, whose text gave `state`, reads its module's namespace as a
// whole: the facts of the text, or an outer name that holds `globals`, the
// module (or its dict, or `sys.modules`), `N.modules` reaching
// `sys.modules`, `eval` or `exec` called without a namespace.
bool reads_module_namespace(nb::handle f, const OuterState& state);

}  // namespace ostrel::redadara

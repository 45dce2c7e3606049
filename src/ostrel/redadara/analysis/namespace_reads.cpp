// Reads of a module's namespace as a whole, from a function's text and the
// values of its outer names.

#include "analysis/namespace_reads.hpp"

#include "analysis/outer_values.hpp"
#include "prelude.hpp"

namespace ostrel::redadara {

// Compares the imported name, not its alias, so `import __main__ as m` counts. In `from . import
// x` the module is None, which equals no name.
bool imports_main(const AstTypes& ast, nb::handle import) {
    nb::handle main = name<"__main__">();
    if (ast.is(import, ast.import_from)) return nb::getattr(import, name<"module">()).equal(main);
    for (nb::handle alias : nb::getattr(import, name<"names">()))
        if (nb::getattr(alias, name<"name">()).equal(main)) return true;
    return false;
}

// Goes by the attribute's name alone, whatever object it is read from.
bool namespace_attribute(nb::handle attribute) {
    return attribute.equal(name<"__globals__">()) || attribute.equal(name<"f_globals">());
}

// True for `eval(s)` and `eval(s, None)`, which both run in the caller's namespace; false for
// `eval(s, ns)`, even if `ns` turns out to hold None, since only a literal None is recognised.
bool without_namespace(const AstTypes& ast, nb::handle call) {
    nb::object args = nb::getattr(call, name<"args">());
    for (nb::handle arg : args)
        if (ast.is(arg, ast.starred)) return false;  // cannot be told
    for (nb::handle keyword : nb::getattr(call, name<"keywords">())) {
        // A keyword without a name is `**mapping`, which might carry `globals`.
        nb::object key = nb::getattr(keyword, name<"arg">());
        if (key.is_none() || key.equal(name<"globals">())) return false;
    }
    if (support::length(args) < 2) return true;
    nb::object second = args[1];
    return ast.is(second, ast.constant) && nb::getattr(second, name<"value">()).is_none();
}

// `import_module("__main__")` returns true with the flag false; `import_module(__name__)` returns
// true with the flag set, as there the module depends on what `__name__` holds. The flag is reset
// first, so it is defined on every return.
bool imports_by_own_name(const AstTypes& ast, nb::handle call, nb::handle called,
                         bool& by_module_name) {
    by_module_name = false;
    if (!called.is_valid() ||
        !(called.equal(name<"import_module">()) || called.equal(name<"__import__">())))
        return false;
    nb::object args = nb::getattr(call, name<"args">());
    if (support::length(args) == 0) return false;
    nb::object first = args[0];
    if (ast.is(first, ast.constant))
        return nb::getattr(first, name<"value">()).equal(name<"__main__">());
    by_module_name = ast.is(first, ast.name) &&
                     nb::getattr(first, name<"id">()).equal(name<"__name__">());
    return by_module_name;
}

// The answer found in the text comes first; only without it are the outer names resolved to their
// current values, which also catches a builtin or module reached under another name.
bool reads_module_namespace(nb::handle f, const OuterState& state) {
    if (state.reads_namespace) return true;
    nb::object globals = support::optional_attr(f, name<"__globals__">());
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // The module's namespace, the module itself (or the main script's), or
    // the table of modules.
    auto holds_namespace = [&](nb::handle value) {
        // Compared by identity: a copy of the namespace or an equal dict is a different object and
        // does not count.
        if (value.ptr() == modules || (globals.is_valid() && value.is(globals))) return true;
        if (!PyModule_Check(value.ptr())) return false;
        // A module's dict is the very object its functions hold as `__globals__`, so this
        // recognises the function's own module under any name.
        if (globals.is_valid() && PyModule_GetDict(value.ptr()) == globals.ptr()) return true;
        nb::object module_name = support::optional_attr(value, name<"__name__">());
        return module_name.is_valid() && module_name.equal(name<"__main__">());
    };
    nb::object builtins = nb::module_::import_("builtins");
    nb::object reader = nb::getattr(builtins, "globals");
    for (const nb::object& id : state.reads) {
        nb::object value = value_of(f, id);
        if (value.is_valid() && (value.is(reader) || holds_namespace(value))) return true;
    }
    for (const NameChain& chain : state.module_tables) {
        nb::object value = follow(f, chain);
        if (value.is_valid() && value.ptr() == modules) return true;
    }
    // These two fall back on the caller's namespace only when given none, hence the check of
    // `unscoped_calls` alone. A user function that happens to be called `eval` is another object
    // and does not match.
    nb::object eval = nb::getattr(builtins, "eval"), exec = nb::getattr(builtins, "exec");
    for (const nb::object& id : state.unscoped_calls) {
        nb::object value = value_of(f, id);
        if (value.is_valid() && (value.is(eval) || value.is(exec))) return true;
    }
    return false;
}

}  // namespace ostrel::redadara

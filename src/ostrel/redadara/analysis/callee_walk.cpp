// The callee walk: a call stays local when any user-code function its
// function reaches through calls in the source holds a side-effect or a
// local-read token, or when the walk counts more calls than
// `_EFFECT_VISIT_CAP` and gives up. Each function is scanned at most once
// per walk; the verdict is kept per signature key.

#include <optional>
#include <vector>

#include "analysis/python_source.hpp"
#include "analysis/token_scan.hpp"
#include "analysis/verdict_cache.hpp"
#include "interception/sig_key.hpp"
#include "methods.hpp"
#include "parts.hpp"
#include "prelude.hpp"
#include "support/numbers.hpp"
#include "support/self_methods.hpp"

namespace ostrel::redadara {

namespace {

// The name a call target calls by: `f` of f(...), the last component of
// a.b.f(...); null for any other target.
nb::object callee_name(nb::handle module, nb::handle node) {
    nb::object ast = global(module, name<"ast">());
    if (instance_of(node, nb::getattr(ast, "Name"))) return nb::getattr(node, name<"id">());
    if (instance_of(node, nb::getattr(ast, "Attribute"))) return nb::getattr(node, name<"attr">());
    return nb::object();
}

// What `callee` names: a nonlocal of `func`, else a global it refers to
// (inspect.getclosurevars, whose failure only skips this step), else an
// entry of its module globals. Builtins are never consulted.
nb::object lookup(nb::handle module, nb::handle func, nb::handle callee) {
    nb::object found = nb::none();
    support::ignoring_exceptions([&] {
        nb::object vars = nb::getattr(global(module, name<"inspect">()), name<"getclosurevars">())(func);
        found = support::get_or_none(nb::getattr(vars, name<"nonlocals">()), callee);
        if (found.is_none())
            found = support::get_or_none(nb::getattr(vars, name<"globals">()), callee);
    });
    if (!found.is_none()) return found;
    // A function without globals finds nothing there.
    nb::object globals = support::optional_attr(func, name<"__globals__">());
    return globals.is_valid() ? support::get_or_none(globals, callee) : nb::none();
}

// Looks through the monitor's wrappers to the function they hold.
nb::object unwrapped(nb::object candidate) {
    for (nb::handle slot : {name<"_original">(), name<"_func">()}) {
        nb::object inner = support::optional_attr(candidate, slot);
        if (inner.is_valid()) candidate = std::move(inner);
    }
    return candidate;
}

nb::object resolve_callee(nb::handle module, nb::handle node, nb::handle func) {
    nb::object callee = callee_name(module, node);
    if (!callee.is_valid()) return nb::none();
    nb::object candidate = lookup(module, func, callee);
    if (candidate.is_none()) return nb::none();
    candidate = unwrapped(std::move(candidate));
    if (!PyCallable_Check(candidate.ptr())) return nb::none();
    if (!support::optional_attr(candidate, name<"__code__">()).is_valid()) return nb::none();
    return candidate;
}

nb::object resolve_callee_method(nb::handle module, nb::handle, nb::handle node, nb::handle func) {
    return resolve_callee(module, node, func);
}

// Whether the callee's code lives in the program's own files; an error
// while reading its file name or inside the test counts as no.
bool in_user_code(nb::handle self, nb::handle callee) {
    bool user = false;
    support::ignoring_exceptions([&] {
        nb::object filename = nb::getattr(nb::getattr(callee, name<"__code__">()), name<"co_filename">());
        user = truthy(call_method(self, name<"_is_user_code">(), filename));
    });
    return user;
}

bool effect_reached(nb::handle module, nb::handle self, nb::handle func) {
    nb::set visited;
    std::vector<nb::object> stack{nb::borrow(func)};
    Py_ssize_t budget = 0;
    std::optional<AstTypes> ast;
    while (!stack.empty()) {
        nb::object f = std::move(stack.back());
        stack.pop_back();
        nb::object key = sig_key(module, f);
        if (contains(visited, key)) continue;
        visited.add(key);
        nb::object src = call_method(self, name<"_get_src">(), f);
        if (tokens_hit<"_SIDE_EFFECT_TOKENS">(module, src)) return true;
        if (tokens_hit<"_LOCAL_READ_TOKENS">(module, src)) return true;
        if (!truthy(src)) continue;
        if (!ast) ast.emplace(module);
        nb::object tree = parse_dedented(module, *ast, src);
        if (!tree.is_valid()) continue;
        for (nb::handle node : ast->walk(tree)) {
            if (!ast->is(node, ast->call)) continue;
            nb::object callee = nb::getattr(self, name<"_resolve_callee">())(
                nb::getattr(node, name<"func">()), f);
            if (callee.is_none() || !in_user_code(self, callee)) continue;
            // Every counted call site adds one, recursive and repeated ones too.
            ++budget;
            if (support::greater(nb::int_(budget), global(module, name<"_EFFECT_VISIT_CAP">())))
                return true;
            if (!contains(visited, sig_key(module, callee))) stack.push_back(callee);
        }
    }
    return false;
}

nb::object transitive_full(nb::handle module, nb::handle self, nb::handle func) {
    return nb::object(nb::bool_(effect_reached(module, self, func)));
}

}  // namespace

nb::object transitive_effect(nb::handle module, nb::handle self, nb::handle func) {
    nb::object key = sig_key(module, func);
    return cached_verdict(self, name<"_effect_cache">(), key, [&] {
        return call_method(self, name<"_transitive_full">(), func);
    });
}

PyMethodDef monitor_callee_walk_methods[] = {
    OSTREL_SIGNED_SELF(methods::TransitiveEffect),
    OSTREL_MONITOR_METHOD(transitive_full, "_transitive_full", ", func"),
    OSTREL_MONITOR_METHOD(resolve_callee_method, "_resolve_callee", ", node, func"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

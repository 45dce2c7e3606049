// The self-mutation test: whether a function's own definition assigns to,
// augments, annotate-assigns or deletes an attribute of its first parameter
// (or an item of such an attribute). Such a call changes an object the
// remote run could not hand back, so it stays local. Judged from the source
// text with the interpreter's `ast`, once per signature key.

#include "analysis/syntax_tree.hpp"
#include "analysis/verdict_cache.hpp"
#include "interception/sig_key.hpp"
#include "methods.hpp"
#include "parts.hpp"
#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

// The first positional-only or ordinary parameter's name, or null.
nb::object first_parameter(nb::handle definition) {
    nb::object params = nb::getattr(definition, name<"args">());
    for (nb::handle kind : {name<"posonlyargs">(), name<"args">()}) {
        nb::object list = nb::getattr(params, kind);
        if (truthy(list)) return nb::getattr(list[0], name<"arg">());
    }
    return nb::object();
}

// Whether `node` is `<self_name>.attr`.
bool attribute_of(const AstTypes& ast, nb::handle node, nb::handle self_name) {
    if (!ast.is(node, ast.attribute)) return false;
    nb::object value = nb::getattr(node, name<"value">());
    return ast.is(value, ast.name) && nb::getattr(value, name<"id">()).equal(self_name);
}

// Whether anything inside the target is `self.x` or `self.x[...]`.
bool target_hits(const AstTypes& ast, nb::handle target, nb::handle self_name) {
    return walk_until(ast, target, [&](nb::handle node) {
        return attribute_of(ast, node, self_name) ||
               (ast.is(node, ast.subscript) &&
                attribute_of(ast, nb::getattr(node, name<"value">()), self_name));
    });
}

// The assignment targets of one node: none for a node that assigns nothing.
nb::object targets_of(const AstTypes& ast, nb::handle node) {
    if (ast.is(node, ast.assign) || ast.is(node, ast.delete_))
        return nb::getattr(node, name<"targets">());
    if (ast.is(node, ast.aug_assign) || ast.is(node, ast.ann_assign))
        return nb::make_tuple(nb::getattr(node, name<"target">()));
    return nb::object();
}

bool self_mutates(nb::handle module, nb::handle src) {
    if (!truthy(src)) return false;
    AstTypes ast(module);
    nb::object tree = parse_dedented(module, ast, src);
    if (!tree.is_valid()) return false;
    nb::object definition = first_definition(ast, tree);
    if (!definition.is_valid()) return false;
    nb::object self_name = first_parameter(definition);
    if (!self_name.is_valid()) return false;
    return walk_until(ast, definition, [&](nb::handle node) {
        nb::object targets = targets_of(ast, node);
        if (!targets.is_valid()) return false;
        for (nb::handle target : targets)
            if (target_hits(ast, target, self_name)) return true;
        return false;
    });
}

nb::object self_mutates_function(nb::handle module, nb::handle src) {
    return nb::object(nb::bool_(self_mutates(module, src)));
}

}  // namespace

nb::object self_mutates_gate(nb::handle module, nb::handle self, nb::handle func) {
    nb::object key = sig_key(module, func);
    return cached_verdict(self, name<"_self_mut_cache">(), key, [&] {
        nb::object src = call_method(self, name<"_get_src">(), func);
        return global(module, name<"_self_mutates">())(src);
    });
}

PyMethodDef self_mutation_functions[] = {
    OSTREL_DEF(self_mutates_function, "_self_mutates", "src"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef monitor_self_mutation_methods[] = {
    OSTREL_SIGNED(methods::SelfMutatesGate),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

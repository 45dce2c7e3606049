// Source texts read with the interpreter's own `ast`: the node classes and
// `ast.walk` of the module global `ast` as it stands at this use.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

struct AstTypes {
    nb::object module, walk_fn;
    nb::object function_def, async_function_def, assign, aug_assign, ann_assign, delete_,
        attribute, subscript, name, call;

    explicit AstTypes(nb::handle redadara)
        : module(global(redadara, support::name<"ast">())),
          walk_fn(nb::getattr(module, "walk")),
          function_def(nb::getattr(module, "FunctionDef")),
          async_function_def(nb::getattr(module, "AsyncFunctionDef")),
          assign(nb::getattr(module, "Assign")),
          aug_assign(nb::getattr(module, "AugAssign")),
          ann_assign(nb::getattr(module, "AnnAssign")),
          delete_(nb::getattr(module, "Delete")),
          attribute(nb::getattr(module, "Attribute")),
          subscript(nb::getattr(module, "Subscript")),
          name(nb::getattr(module, "Name")),
          call(nb::getattr(module, "Call")) {}

    // isinstance(node, cls)
    bool is(nb::handle node, nb::handle cls) const { return instance_of(node, cls); }

    // ast.walk(node)
    nb::object walk(nb::handle node) const { return walk_fn(node); }
};

// ast.parse(textwrap.dedent(src)), or null when either raises an `Exception`.
inline nb::object parse_dedented(nb::handle redadara, const AstTypes& ast, nb::handle src) {
    return support::on_exception(
        [&] {
            nb::object dedent = nb::getattr(global(redadara, support::name<"textwrap">()), "dedent");
            nb::object text = support::call(dedent, src);
            return support::call(nb::getattr(ast.module, "parse"), text);
        },
        [] { return nb::object(); });
}

}  // namespace ostrel::redadara

// Source texts read with the interpreter's own `ast`: its node classes as
// the module global `ast` holds them at this use, the parse of a
// function's text (kept for the next reader of the same text), and the
// nodes of a tree in the order `ast.walk` yields them.
#pragma once

#include <deque>

#include "prelude.hpp"

namespace ostrel::redadara {

struct AstTypes {
    nb::object module;
    nb::object node;  // ast.AST
    nb::object function_def, async_function_def, lambda, class_def, list_comp, set_comp,
        dict_comp, generator_exp, name, named_expr, global_, nonlocal_, import_, import_from,
        except_handler, match_as, match_star, match_mapping, attribute, subscript, starred,
        assign, aug_assign, ann_assign, delete_, for_, async_for, call, tuple, list, store, del,
        constant;

    explicit AstTypes(nb::handle redadara);

    // isinstance(node, cls)
    bool is(nb::handle node, const nb::object& cls) const {
        if (PyType_Check(cls.ptr()))
            return PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
        return instance_of(node, cls);
    }

    // Whether `node`'s context (`ctx`) writes: a store or a deletion.
    bool writes(nb::handle node) const;
};

// ast.parse(textwrap.dedent(src)), or null when either raises an
// `Exception`. The last text parsed and its tree are kept: the checks of
// one decision read the same text one after the other.
nb::object parse_dedented(nb::handle redadara, const AstTypes& ast, nb::handle src);

// The AST nodes directly below `node` (the fields that hold a node or a
// list of them), as `ast.iter_child_nodes` gives them.
template <class Push>
void for_each_child(const AstTypes& ast, nb::handle node, Push&& push) {
    nb::object fields = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()))),
                                    name<"_fields">());
    for (nb::handle field : fields) {
        nb::object value = support::optional_attr(node, field);
        if (!value.is_valid()) continue;
        if (ast.is(value, ast.node)) {
            push(value);
        } else if (PyList_Check(value.ptr())) {
            for (nb::handle item : value)
                if (ast.is(item, ast.node)) push(nb::borrow(item));
        }
    }
}

// Calls `visit(node)` for `root` and every node below it, in the order
// `ast.walk(root)` yields them, until `visit` returns true; returns whether
// it did. While `ast.walk` is the interpreter's own, the tree is walked
// here, without its generator's per-node Python frames; a replaced
// `ast.walk` is called instead.
template <class Visit>
bool walk_until(const AstTypes& ast, nb::handle root, Visit&& visit) {
    nb::object walk = nb::getattr(ast.module, name<"walk">());
    if (walk.ptr() != module_state.original_ast_walk) {
        for (nb::handle node : walk(root))
            if (visit(node)) return true;
        return false;
    }
    // Breadth first, as ast.walk's queue.
    std::deque<nb::object> todo{nb::borrow(root)};
    while (!todo.empty()) {
        nb::object node = std::move(todo.front());
        todo.pop_front();
        for_each_child(ast, node, [&](nb::object child) { todo.push_back(std::move(child)); });
        if (visit(node)) return true;
    }
    return false;
}

// The first top-level `def` or `async def` of a parsed text, or null.
nb::object first_definition(const AstTypes& ast, nb::handle tree);

// Keeps `ast.walk` as the module found it at import.
void capture_ast_walk(nb::handle redadara);

}  // namespace ostrel::redadara

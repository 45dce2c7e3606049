// The `ast` node classes, the kept parse and the breadth-first walk.

#include "prelude.hpp"
#include "analysis/syntax_tree.hpp"

namespace ostrel::redadara {

namespace {

nb::object node_class(nb::handle module, const char* cls) { return nb::getattr(module, cls); }

// Replaces a kept reference.
void keep(PyObject*& slot, nb::handle value) {
    // The slot holds the new value before the old reference is dropped, because dropping it can
    // free a whole tree and run other code that must not find a dangling pointer here. A null
    // `value` empties the slot.
    PyObject* old = slot;
    slot = Py_XNewRef(value.ptr());
    Py_XDECREF(old);
}

}  // namespace

// Members are initialised in declaration order, so `module` has to stay declared first: every
// lookup after it reads from it. A class the module lacks makes the constructor raise.
AstTypes::AstTypes(nb::handle redadara)
    : module(support::global(redadara, support::name<"ast">())),
      node(node_class(module, "AST")),
      function_def(node_class(module, "FunctionDef")),
      async_function_def(node_class(module, "AsyncFunctionDef")),
      lambda(node_class(module, "Lambda")),
      class_def(node_class(module, "ClassDef")),
      list_comp(node_class(module, "ListComp")),
      set_comp(node_class(module, "SetComp")),
      dict_comp(node_class(module, "DictComp")),
      generator_exp(node_class(module, "GeneratorExp")),
      name(node_class(module, "Name")),
      named_expr(node_class(module, "NamedExpr")),
      global_(node_class(module, "Global")),
      nonlocal_(node_class(module, "Nonlocal")),
      import_(node_class(module, "Import")),
      import_from(node_class(module, "ImportFrom")),
      except_handler(node_class(module, "ExceptHandler")),
      match_as(node_class(module, "MatchAs")),
      match_star(node_class(module, "MatchStar")),
      match_mapping(node_class(module, "MatchMapping")),
      attribute(node_class(module, "Attribute")),
      subscript(node_class(module, "Subscript")),
      starred(node_class(module, "Starred")),
      assign(node_class(module, "Assign")),
      aug_assign(node_class(module, "AugAssign")),
      ann_assign(node_class(module, "AnnAssign")),
      delete_(node_class(module, "Delete")),
      for_(node_class(module, "For")),
      async_for(node_class(module, "AsyncFor")),
      call(node_class(module, "Call")),
      tuple(node_class(module, "Tuple")),
      list(node_class(module, "List")),
      store(node_class(module, "Store")),
      del(node_class(module, "Del")),
      constant(node_class(module, "Constant")) {}

bool AstTypes::writes(nb::handle node) const {
    // A node without `ctx`, such as a Call, counts as not writing. In `x[0] = 1` the Subscript
    // carries Store but the Name `x` carries Load, so only the Subscript writes.
    nb::object context = support::optional_attr(node, support::name<"ctx">());
    return context.is_valid() && (is(context, store) || is(context, del));
}

nb::object parse_dedented(nb::handle redadara, const AstTypes& ast, nb::handle src) {
    nb::object dedent = nb::getattr(global(redadara, name<"textwrap">()), "dedent");
    nb::object parse = nb::getattr(ast.module, "parse");
    LastParse& last = module_state.last_parse;
    // Compared by identity, not by text. The references held in `last` keep those addresses from
    // being reused by other objects, and a replaced `parse` or `dedent` forces a new parse.
    // Callers share the returned tree, so changing it would change what the next reader sees.
    if (last.src == src.ptr() && last.parse == parse.ptr() && last.dedent == dedent.ptr())
        return last.tree ? nb::borrow(last.tree) : nb::object();
    nb::object tree = support::on_exception(
        [&] { return support::call(parse, support::call(dedent, src)); },
        [] { return nb::object(); });
    // A failed parse is kept too, as a null tree, so the same bad text is not parsed again.
    keep(last.src, src);
    keep(last.parse, parse);
    keep(last.dedent, dedent);
    keep(last.tree, tree);
    return tree;
}

nb::object first_definition(const AstTypes& ast, nb::handle tree) {
    // Only direct statements of the body are looked at: a `def` inside a class or an `if` is not
    // found, and `f = lambda x: x` gives null.
    for (nb::handle stmt : nb::getattr(tree, name<"body">()))
        if (ast.is(stmt, ast.function_def) || ast.is(stmt, ast.async_function_def))
            return nb::borrow(stmt);
    return nb::object();
}

void capture_ast_walk(nb::handle ast) {
    // Only ast's own function: one a program put there earlier is always
    // called.
    nb::object walk = nb::getattr(ast, name<"walk">());
    nb::object code = attr_or(walk, name<"__code__">(), Py_None);
    nb::object ast_file = attr_or(ast, name<"__file__">(), Py_None);
    // The released reference stays owned by `module_state`, which keeps the pointer valid for the
    // identity test in `walk_until`. A `walk` without `__code__` is not captured.
    if (!code.is_none() && !ast_file.is_none() &&
        nb::getattr(code, "co_filename").equal(ast_file))
        module_state.original_ast_walk = walk.release().ptr();
}

}  // namespace ostrel::redadara

// The scope-by-scope reading of a function's text for writes through names
// that are not its own.

#include "prelude.hpp"
#include "analysis/outer_state.hpp"
#include "analysis/mutating_names.hpp"
#include "analysis/namespace_reads.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace ostrel::redadara {

namespace {

// Resolves the names a function's parsed text uses to its own values, its parameters' objects or
// outer state, and records what is read, written and called through them. A worklist walk first
// opens scopes, collects bindings and sets aside stores, loads and calls with the scope they stand
// in. Judgement waits until the walk ends, because in Python a binding further down a function
// makes the name local from its first line. Aliases are then settled, so that `x = CONFIG` makes
// `x` count as outer, and only after that is each saved node resolved into the resulting
// `OuterState`. The order walk, settle, judge must hold, since each stage reads tables the one
// before completes.
enum class ScopeKind { module, function, class_body, comprehension };

// Scopes refer to each other by index into `scopes_`, not by pointer, since that vector grows
// during the walk. The module scope has parent -1, which ends an outward search.
struct Scope {
    ScopeKind kind;
    int parent;
    nb::set bound;      // names bound here
    nb::set globals;    // declared global here
    nb::set nonlocals;  // declared nonlocal here
    // `name = chain` and `for name in chain`: the name may hold what the
    // chain reaches.
    std::vector<std::pair<nb::object, NameChain>> aliases;
    // Of the bound names, those that hold outer state (None) or a
    // parameter's object (the parameter's name).
    nb::dict holds;
};

// `own` covers names bound in the text and expressions that start from no name; `param` means the
// object a caller passed to the judged definition, so a write there matters only if the caller's
// argument does.
enum class Origin { own, outer, param };

struct Resolved {
    Origin origin;
    nb::object param;  // for Origin::param
};

nb::object attr(nb::handle node, nb::handle field) { return nb::getattr(node, field); }

class Analysis {
public:
    explicit Analysis(const AstTypes& ast) : ast_(ast) {}

    OuterState run(nb::handle tree) {
        // The module scope must be index 0: both the definition's scope and the whole-text case
        // name it by that number.
        scopes_.push_back({ScopeKind::module, -1});
        nb::object definition = first_definition(ast_, tree);
        if (definition.is_valid()) {
            // Only the body runs in a call: decorators, defaults and
            // annotations ran when the function was defined.
            root_ = new_scope(ScopeKind::function, 0);
            bind_parameters(attr(definition, name<"args">()), root_, true);
            for (nb::handle stmt : attr(definition, name<"body">())) todo_.emplace_back(nb::borrow(stmt), root_);
        } else {
            // Without a definition the text is walked in the module scope, and `root_` stays -1.
            // Names bound at that level then resolve as outer, and none resolves as a parameter.
            todo_.emplace_back(nb::borrow(tree), 0);
        }
        while (!todo_.empty()) {
            auto [node, scope] = std::move(todo_.back());
            todo_.pop_back();
            visit(node, scope);
        }
        // Must come after the walk, when every binding and alias is known, and before `judge`,
        // which resolves names through the `holds` tables filled here.
        settle_aliases();
        return judge();
    }

private:
    int new_scope(ScopeKind kind, int parent) {
        scopes_.push_back({kind, parent});
        return static_cast<int>(scopes_.size()) - 1;
    }

    void push(nb::handle node, int scope) {
        if (node.is_valid() && !node.is_none()) todo_.emplace_back(nb::borrow(node), scope);
    }

    void push_all(nb::handle nodes, int scope) {
        for (nb::handle node : nodes) push(node, scope);
    }

    void push_children(nb::handle node, int scope) {
        for_each_child(ast_, node, [&](nb::object child) { todo_.emplace_back(std::move(child), scope); });
    }

    void bind(int scope, nb::handle name) { scopes_[scope].bound.add(name); }

    // Binds every parameter of `arguments` in `scope`; for the definition
    // judged (`record`), also keeps them for the calls that reach it.
    void bind_parameters(nb::handle arguments, int scope, bool record) {
        // For `def f(a, /, b, *c, d, **e)` the recorded result is positional `[a, b]`, by keyword
        // `{b, d}`, star `c` and double star `e`, while `params_` holds the five names.
        // `parameter_of` relies on the positional order, so position-only names must be taken
        // before the ordinary ones.
        nb::set by_keyword;
        auto each = [&](nb::handle field, bool positional, bool keyword) {
            for (nb::handle arg : attr(arguments, field)) {
                nb::object id = attr(arg, name<"arg">());
                bind(scope, id);
                if (!record) continue;
                params_.add(id);
                if (positional) state_.positional.push_back(id);
                if (keyword) by_keyword.add(id);
            }
        };
        each(name<"posonlyargs">(), true, false);
        each(name<"args">(), true, true);
        each(name<"kwonlyargs">(), false, true);
        for (auto [field, slot] : {std::pair{name<"vararg">(), &state_.star},
                                   std::pair{name<"kwarg">(), &state_.double_star}}) {
            nb::object arg = attr(arguments, field);
            if (arg.is_none()) continue;
            nb::object id = attr(arg, name<"arg">());
            bind(scope, id);
            if (!record) continue;
            params_.add(id);
            *slot = id;
        }
        if (record) state_.by_keyword = by_keyword;
    }

    // A nested function's scope, its parameters bound; its defaults are
    // evaluated where it is defined.
    int enter_function(nb::handle node, int scope) {
        nb::object arguments = attr(node, name<"args">());
        push_all(attr(arguments, name<"defaults">()), scope);
        push_all(attr(arguments, name<"kw_defaults">()), scope);
        int inner = new_scope(ScopeKind::function, scope);
        bind_parameters(arguments, inner, false);
        return inner;
    }

    // The nearest enclosing scope that is not a comprehension: where an
    // assignment expression inside a comprehension binds.
    int binding_scope(int scope) const {
        while (scopes_[scope].kind == ScopeKind::comprehension) scope = scopes_[scope].parent;
        return scope;
    }

    void visit(nb::handle node, int scope) {
        const AstTypes& a = ast_;
        if (a.is(node, a.name)) {
            // A load is only saved with its scope, since a binding of the same name may still be
            // waiting on the worklist.
            nb::object id = attr(node, name<"id">());
            if (a.writes(node))
                bind(scope, id);
            else
                loads_.emplace_back(id, scope);
        } else if (a.is(node, a.function_def) || a.is(node, a.async_function_def)) {
            // The name and the decorators belong to the scope around the function; only the body
            // goes into the new one.
            bind(scope, attr(node, name<"name">()));
            push_all(attr(node, name<"decorator_list">()), scope);
            push_all(attr(node, name<"body">()), enter_function(node, scope));
        } else if (a.is(node, a.lambda)) {
            push(attr(node, name<"body">()), enter_function(node, scope));
        } else if (a.is(node, a.class_def)) {
            bind(scope, attr(node, name<"name">()));
            push_all(attr(node, name<"decorator_list">()), scope);
            push_all(attr(node, name<"bases">()), scope);
            push_all(attr(node, name<"keywords">()), scope);
            push_all(attr(node, name<"body">()), new_scope(ScopeKind::class_body, scope));
        } else if (a.is(node, a.list_comp) || a.is(node, a.set_comp) ||
                   a.is(node, a.dict_comp) || a.is(node, a.generator_exp)) {
            // The loop targets are bound in a scope of their own, so they neither leak into the
            // enclosing function nor hide its names. The alias is recorded there too: in
            // `[r.clear() for r in GRID]`, `r` leads back to `GRID`.
            int inner = new_scope(ScopeKind::comprehension, scope);
            for (nb::handle generator : attr(node, name<"generators">())) {
                alias_loop(attr(generator, name<"target">()), attr(generator, name<"iter">()), inner);
                push_children(generator, inner);
            }
            // A dict comprehension has `key` and `value`, the other kinds have `elt`; whichever
            // the node lacks is skipped.
            for (nb::handle field : {name<"elt">(), name<"key">(), name<"value">()}) {
                nb::object part = support::optional_attr(node, field);
                if (part.is_valid()) push(part, inner);
            }
        } else if (a.is(node, a.named_expr)) {
            // The target is bound here and not pushed as a child: visiting it as a plain name
            // would bind it in the comprehension's scope, where the rest of the function could not
            // find it.
            nb::object target = attr(node, name<"target">());
            if (a.is(target, a.name)) bind(binding_scope(scope), attr(target, name<"id">()));
            push(attr(node, name<"value">()), scope);
        } else if (a.is(node, a.global_) || a.is(node, a.nonlocal_)) {
            // Only the declaration is noted. A later assignment still adds the name to `bound`, so
            // `resolve` has to look at the declarations before the bindings.
            nb::set& declared = a.is(node, a.global_) ? scopes_[scope].globals : scopes_[scope].nonlocals;
            for (nb::handle id : attr(node, name<"names">())) declared.add(id);
        } else if (a.is(node, a.import_) || a.is(node, a.import_from)) {
            if (imports_main(a, node)) state_.reads_namespace = true;
            for (nb::handle alias : attr(node, name<"names">())) {
                nb::object as = attr(alias, name<"asname">());
                if (as.is_none()) {
                    // `import a.b.c` binds only `a`, so the text before the first dot is taken;
                    // with `as` the alias itself is the bound name.
                    nb::object full = attr(alias, name<"name">());
                    as = call_method(full, name<"partition">(), nb::str("."))[0];
                }
                // A star import gives no name that the text could show, so nothing is bound for
                // it.
                if (!as.equal(nb::str("*"))) bind(scope, as);
            }
        } else {
            // These nodes carry the bound name as a bare string, not as a name node, so visiting
            // their children would miss it. Without this, `except E as e` would leave `e` looking
            // like an outer name.
            if (a.is(node, a.except_handler) || a.is(node, a.match_as) || a.is(node, a.match_star)) {
                nb::object id = attr(node, name<"name">());
                if (!id.is_none()) bind(scope, id);
            } else if (a.is(node, a.match_mapping)) {
                nb::object rest = attr(node, name<"rest">());
                if (!rest.is_none()) bind(scope, rest);
            } else if ((a.is(node, a.attribute) || a.is(node, a.subscript)) && a.writes(node)) {
                // Covers augmented targets as well: in `N.x += 1` the attribute itself is the node
                // written to. The children are still pushed below, so `N` is also seen as a load.
                stores_.emplace_back(nb::borrow(node), scope);
            } else if (a.is(node, a.attribute)) {
                nb::object field = attr(node, name<"attr">());
                state_.reads_namespace |= namespace_attribute(field);
                // Whether `N` is `sys` cannot be told from the text, so the node is kept and its
                // chain is passed on if it starts at an outer name.
                if (field.equal(name<"modules">()))
                    module_tables_.emplace_back(nb::borrow(node), scope);
            } else if (a.is(node, a.aug_assign)) {
                nb::object target = attr(node, name<"target">());
                // `x += [1]` can change the object in place, so a bare name here counts as a write
                // through whatever `x` holds. Attribute and subscript targets are caught as stores
                // when the children are visited.
                if (a.is(target, a.name)) in_place_.emplace_back(attr(target, name<"id">()), scope);
            } else if (a.is(node, a.assign)) {
                nb::object targets = attr(node, name<"targets">());
                for (nb::handle target : targets)
                    alias_assign(target, attr(node, name<"value">()), scope);
            } else if (a.is(node, a.for_) || a.is(node, a.async_for)) {
                alias_loop(attr(node, name<"target">()), attr(node, name<"iter">()), scope);
            } else if (a.is(node, a.call)) {
                calls_.emplace_back(nb::borrow(node), scope);
            }
            // Reached by every node kind not handled in a branch of its own above; those branches
            // push their parts themselves, as the parts may belong to different scopes.
            push_children(node, scope);
        }
    }

    // `name = chain`: the name may hold what the chain reaches.
    void alias_assign(nb::handle target, nb::handle value, int scope) {
        // Targets other than a plain name give no alias. A value that starts elsewhere, as in `x =
        // make()`, has no root and leaves `x` the function's own.
        if (!ast_.is(target, ast_.name)) return;
        NameChain chain = chain_of(value);
        if (chain.root.is_valid()) scopes_[scope].aliases.emplace_back(attr(target, name<"id">()), chain);
    }

    // `for name in chain`: the name holds an element of what the chain
    // reaches, which may be a row of an outer grid.
    void alias_loop(nb::handle target, nb::handle iterable, int scope) { alias_assign(target, iterable, scope); }

    // The chain of names and attributes an expression starts from.
    NameChain chain_of(nb::handle expression) const {
        // The walk goes from the outside in, so attributes arrive reversed: `N.a[0].b` yields `b`,
        // then `a`, and is turned round to root `N`, attributes `a`, `b`, with `attributes_only`
        // false. A call or literal stops the walk with a null root.
        NameChain chain;
        nb::object at = nb::borrow(expression);
        for (;;) {
            if (ast_.is(at, ast_.attribute)) {
                chain.attrs.push_back(attr(at, name<"attr">()));
            } else if (ast_.is(at, ast_.subscript)) {
                chain.attributes_only = false;
            } else if (ast_.is(at, ast_.starred)) {
                // `*xs`: the elements of xs
            } else {
                break;
            }
            at = attr(at, name<"value">());
        }
        if (ast_.is(at, ast_.name)) chain.root = attr(at, name<"id">());
        std::reverse(chain.attrs.begin(), chain.attrs.end());
        return chain;
    }

    // What `id` refers to in `scope`, as the compiler would bind it; a name
    // bound to what holds outer state holds it too, unless `aliases` is
    // false (the name itself is then asked for).
    Resolved resolve(nb::handle id, int scope, bool aliases = true) const {
        // `first` is 1 only for the scope the name stands in: a class body sees its own names,
        // while an outward search from a method passes over them. Running out of scopes, or
        // reaching the module, means outer.
        for (int at = scope, first = 1; at >= 0; at = scopes_[at].parent, first = 0) {
            const Scope& s = scopes_[at];
            // A class body's names are not seen from the functions in it.
            if (!first && s.kind == ScopeKind::class_body) continue;
            // The text's own top level is the module's: not the call's.
            if (s.kind == ScopeKind::module) break;
            // A global declaration ends the search at once, even if the name is also bound here; a
            // nonlocal one moves it to the enclosing scope.
            if (contains(s.globals, id)) break;
            if (contains(s.nonlocals, id)) continue;
            if (!contains(s.bound, id)) continue;
            // Asked before the parameter test, so that a parameter rebound by `p = CONFIG` counts
            // as outer and a write through it is not put down to the argument alone.
            if (nb::object held = support::dict_entry(s.holds, id); aliases && held.is_valid())
                return held.is_none() ? Resolved{Origin::outer, {}} : Resolved{Origin::param, held};
            // Only the judged definition's parameters count. A nested function's parameters are
            // its own, but when it uses a name of the outer definition the search climbs to
            // `root_` and finds the parameter.
            if (at == root_ && contains(params_, id)) return {Origin::param, nb::borrow(id)};
            return {Origin::own, {}};
        }
        return {Origin::outer, {}};
    }

    Resolved resolve(const NameChain& chain, int scope) const {
        if (!chain.root.is_valid()) return {Origin::own, {}};
        return resolve(chain.root, scope);
    }

    // Names bound from outer state or from a parameter hold it in turn,
    // through any number of such bindings.
    void settle_aliases() {
        // Repeats until a pass changes nothing, since an alias may be listed before the one it
        // depends on. With `b = a` ahead of `a = CONFIG`, the first pass settles `a`, the second
        // `b`, and the third finds nothing to do. It ends because an entry only moves from absent
        // to a parameter to None, never back.
        for (bool changed = true; changed;) {
            changed = false;
            for (int scope = 0; scope < static_cast<int>(scopes_.size()); ++scope) {
                for (const auto& [id, chain] : scopes_[scope].aliases) {
                    Resolved from = resolve(chain, scope);
                    if (from.origin == Origin::own) continue;
                    nb::object holds = from.origin == Origin::outer ? nb::none() : from.param;
                    nb::dict& table = scopes_[scope].holds;
                    if (contains(table, id)) {
                        nb::object now = table[id];
                        // Outer state and a parameter both: outer wins.
                        if (now.is_none() || now.equal(holds)) continue;
                        // Two different parameters also end here: after `x = p` and `x = q` the
                        // single slot cannot name both, so `x` is treated as outer state.
                        holds = nb::none();
                    }
                    table[id] = holds;
                    changed = true;
                }
            }
        }
    }

    // A write through `resolved`: outer state, or a parameter's object.
    void written(const Resolved& resolved) {
        if (resolved.origin == Origin::outer) state_.writes = true;
        if (resolved.origin == Origin::param)
            check(PySet_Add(state_.written_params.ptr(), resolved.param.ptr()));
    }

    void judge_call(nb::handle node, int scope) {
        // `last` is the final name of what is called, `m` for both `N.m()` and `m()`. It stays
        // null for other targets, such as `fs[0]()`.
        nb::object target = attr(node, name<"func">());
        nb::object args = attr(node, name<"args">());
        nb::object last;
        if (ast_.is(target, ast_.attribute)) {
            last = attr(target, name<"attr">());
            if (mutating_method(last)) {
                NameChain receiver = chain_of(attr(target, name<"value">()));
                Resolved from = resolve(receiver, scope);
                // An outer receiver is only noted, not counted as a write, because the text cannot
                // tell a list's method from a module's function. With a parameter the write is
                // recorded at once, and the function's own objects are ignored.
                if (from.origin == Origin::outer)
                    state_.receivers.push_back(std::move(receiver));
                else
                    written(from);
            }
        } else if (ast_.is(target, ast_.name)) {
            last = attr(target, name<"id">());
            // Aliases are turned off because the question is whether the name itself is the outer
            // `eval`, not what a local of that name may hold.
            if ((last.equal(name<"eval">()) || last.equal(name<"exec">())) && resolve(last, scope, false).origin == Origin::outer &&
                without_namespace(ast_, node))
                state_.unscoped_calls.push_back(last);
        }
        bool by_module_name = false;
        if (imports_by_own_name(ast_, node, last, by_module_name) &&
            (!by_module_name || resolve(name<"__name__">(), scope, false).origin == Origin::outer))
            state_.reads_namespace = true;
        // Such a function changes its first argument, as `heappush(q, x)` changes `q`. With a
        // starred first argument, which object comes first is unknown, so none is recorded.
        if (mutating_function(last) && support::length(args) > 0) {
            nb::object first = args[0];
            if (!ast_.is(first, ast_.starred)) written(resolve(chain_of(first), scope));
        }
        OuterCall facts;
        // In `f(a, CONFIG, *rest, TABLE)`, with `a` the function's own, only position 1 is
        // recorded: how many values `rest` supplies is not known, so `TABLE` has no certain
        // position.
        Py_ssize_t position = 0;
        for (nb::handle arg : args) {
            if (ast_.is(arg, ast_.starred)) break;  // later positions are unknown
            if (resolve(chain_of(arg), scope).origin == Origin::outer)
                facts.outer_arguments.push_back({position, {}});
            ++position;
        }
        for (nb::handle keyword : attr(node, name<"keywords">())) {
            nb::object key = attr(keyword, name<"arg">());
            nb::object value = attr(keyword, name<"value">());
            // `out` may be one target or a tuple or list of them, as numpy's ufuncs accept; each
            // is a write of its own. An outer one given directly is also listed below as an outer
            // argument.
            if (!key.is_none() && key.equal(nb::str("out"))) {
                bool several = ast_.is(value, ast_.tuple) || ast_.is(value, ast_.list);
                for (nb::handle out : several ? attr(value, name<"elts">()) : nb::make_tuple(value))
                    written(resolve(chain_of(out), scope));
            }
            if (!key.is_none() && resolve(chain_of(value), scope).origin == Origin::outer)
                facts.outer_arguments.push_back({-1, key});
        }
        // Only `N.m(...)` leads to a receiver the callee walk follows.
        NameChain called = chain_of(target);
        // A plain `f()` has no attributes and so gets no target here.
        if (!called.attrs.empty() && resolve(called, scope).origin == Origin::outer)
            facts.target = std::move(called);
        // Calls that involve no outer name get no entry, so a lookup that finds nothing means just
        // that.
        if (!facts.outer_arguments.empty() || facts.target.root.is_valid())
            state_.calls.emplace(node.ptr(), std::move(facts));
    }

    OuterState judge() {
        // Both sets must exist before the first `written`, which adds to one of them; `by_keyword`
        // is still null when the text had no definition.
        state_.written_params = nb::set();
        if (!state_.by_keyword.is_valid()) state_.by_keyword = nb::set();
        for (const auto& [node, scope] : stores_) written(resolve(chain_of(node), scope));
        for (const auto& [id, scope] : in_place_) written(resolve(id, scope));
        for (const auto& [node, scope] : calls_) judge_call(node, scope);
        for (const auto& [node, scope] : module_tables_) {
            NameChain chain = chain_of(node);
            if (chain.attributes_only && resolve(chain, scope).origin == Origin::outer)
                state_.module_tables.push_back(std::move(chain));
        }
        // A name is marked as seen only once it has resolved as outer, so being local in one scope
        // does not hide an outer read of the same name in another.
        nb::set seen;
        for (const auto& [id, scope] : loads_) {
            if (contains(seen, id) || resolve(id, scope).origin != Origin::outer) continue;
            seen.add(id);
            state_.reads.push_back(id);
        }
        // Moves the result out, so an `Analysis` serves for a single `run`.
        return std::move(state_);
    }

    const AstTypes& ast_;
    std::vector<Scope> scopes_;
    // Index of the judged definition's scope; -1 matches no scope, so nothing resolves as a
    // parameter.
    int root_ = -1;
    nb::set params_;
    std::vector<std::pair<nb::object, int>> todo_;
    // Nodes or names set aside by the walk, each with the index of the scope it must be resolved
    // in.
    std::vector<std::pair<nb::object, int>> stores_, in_place_, loads_, calls_, module_tables_;
    OuterState state_;
};

}  // namespace

// With `def m(self, a, *rest)`, position 0 of a bound call becomes index 1, `a`, since `self` is
// already filled; position 1 becomes index 2, past the end, and falls to `rest`. A keyword no
// parameter takes falls to the double-star one. The result is null if that catch-all does not
// exist.
nb::object OuterState::parameter_of(const ArgumentSlot& slot, bool bound) const {
    if (slot.keyword.is_valid()) {
        if (by_keyword.is_valid() && contains(by_keyword, slot.keyword)) return slot.keyword;
        return double_star;
    }
    std::size_t index = static_cast<std::size_t>(slot.position) + (bound ? 1 : 0);
    if (index < positional.size()) return positional[index];
    return star;
}

OuterState outer_state(const AstTypes& ast, nb::handle tree) { return Analysis(ast).run(tree); }

}  // namespace ostrel::redadara

// The callee walk: a call stays local when its function, or a user-code
// function it reaches through calls in the source, holds a side-effect or a
// local-read token; writes through a name that is not its own (module
// state, a closure's cell); draws from a random generator the caller
// shares; reads its module's namespace as a whole (dispatch by name
// through globals(), the module object, eval or exec); or hands outer
// state to a callee that writes through that parameter. A remote run would change only its own copies of such state
// and nothing brings them back. The walk also gives up when it counts more
// calls than `_EFFECT_VISIT_CAP`. Each function is read, parsed and judged
// at most once per walk; the verdict is kept per signature key.

#include <deque>
#include <optional>
#include <vector>

#include "analysis/namespace_reads.hpp"
#include "analysis/outer_state.hpp"
#include "analysis/outer_values.hpp"
#include "analysis/syntax_tree.hpp"
#include "analysis/token_scan.hpp"
#include "analysis/verdict_cache.hpp"
#include "interception/sig_key.hpp"
#include "methods.hpp"
#include "parts.hpp"
#include "prelude.hpp"
#include "support/numbers.hpp"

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

// The candidate when it is a callable with code, else None.
nb::object with_code(nb::object candidate) {
    if (!PyCallable_Check(candidate.ptr())) return nb::none();
    if (!support::optional_attr(candidate, name<"__code__">()).is_valid()) return nb::none();
    return candidate;
}

nb::object resolve_callee(nb::handle module, nb::handle node, nb::handle func) {
    nb::object callee = callee_name(module, node);
    if (!callee.is_valid()) return nb::none();
    nb::object candidate = lookup(module, func, callee);
    if (candidate.is_none()) return nb::none();
    return with_code(unwrapped(std::move(candidate)));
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

// The function a method call `receiver.<method>(...)` runs, found without
// running the program's code, and whether the receiver comes first among
// its parameters; null when it cannot be told.
nb::object method_of(nb::handle receiver, nb::handle method, bool& bound) {
    PyObject* r = receiver.ptr();
    bound = false;
    if (PyModule_Check(r) || PyType_Check(r)) return plain_attribute(receiver, method);
    // An attribute of the instance itself is no method.
    PyTypeObject* type = Py_TYPE(r);
    if (type->tp_getattro != PyObject_GenericGetAttr) return nb::object();
    nb::object own = plain_attribute(receiver, method);
    if (own.is_valid()) return nb::object();
    PyObject* found = _PyType_Lookup(type, method.ptr());
    if (!found) return nb::object();
    bound = true;
    return nb::borrow(found);
}

class CalleeWalk {
public:
    CalleeWalk(nb::handle module, nb::handle self) : module_(module), self_(self) {}

    bool effect_from(nb::handle func) {
        nb::set visited;
        std::vector<nb::object> stack{nb::borrow(func)};
        Py_ssize_t budget = 0;
        while (!stack.empty()) {
            nb::object f = std::move(stack.back());
            stack.pop_back();
            nb::object key = sig_key(module_, f);
            if (contains(visited, key)) continue;
            visited.add(key);
            Reading& text = reading(key, f);
            if (tokens_hit<"_SIDE_EFFECT_TOKENS">(module_, text.src)) return true;
            if (tokens_hit<"_LOCAL_READ_TOKENS">(module_, text.src)) return true;
            const OuterState* state = judged(text);
            if (!state) continue;
            if (writes_outer(f, *state) || reads_module_namespace(f, *state)) return true;
            bool effect = walk_until(ast(), text.tree, [&](nb::handle node) {
                if (!ast().is(node, ast().call)) return false;
                nb::object callee = nb::getattr(self_, name<"_resolve_callee">())(
                    nb::getattr(node, name<"func">()), f);
                bool bound = false;
                if (callee.is_none()) {
                    bool draws = false;
                    callee = outer_callee(f, *state, node, bound, draws);
                    if (draws) return true;
                }
                if (callee.is_none() || !in_user_code(self_, callee)) return false;
                // Every counted call site adds one, recursive and repeated ones too.
                ++budget;
                if (support::greater(nb::int_(budget), global(module_, name<"_EFFECT_VISIT_CAP">())))
                    return true;
                if (hands_outer_state(*state, node, callee, bound)) return true;
                if (!contains(visited, sig_key(module_, callee))) stack.push_back(callee);
                return false;
            });
            if (effect) return true;
        }
        return false;
    }

private:
    // One function's text as this walk has read it.
    struct Reading {
        nb::object src;   // as the source cache holds it
        bool parsed = false;
        nb::object tree;  // null when the text is empty or does not parse
        std::optional<OuterState> state;
    };

    const AstTypes& ast() {
        if (!ast_) ast_.emplace(module_);
        return *ast_;
    }

    const SharedGenerators& generators() {
        if (!generators_) generators_.emplace(module_);
        return *generators_;
    }

    // The function's text from the source cache, read once per walk.
    Reading& reading(nb::handle key, nb::handle func) {
        nb::object known = support::get_or_none(index_, key);
        if (!known.is_none()) return readings_[nb::cast<std::size_t>(known)];
        Reading& text = readings_.emplace_back();
        text.src = call_method(self_, name<"_get_src">(), func);
        index_[key] = nb::int_(readings_.size() - 1);
        return text;
    }

    // The text parsed and judged, once; null when it is empty or does not
    // parse, so that it contributes nothing.
    const OuterState* judged(Reading& text) {
        if (!text.parsed) {
            text.parsed = true;
            if (truthy(text.src)) text.tree = parse_dedented(module_, ast(), text.src);
            if (text.tree.is_valid()) text.state = outer_state(ast(), text.tree);
        }
        return text.state ? &*text.state : nullptr;
    }

    // Whether `f` writes through an outer name, or reads one that holds a
    // generator the caller draws from.
    bool writes_outer(nb::handle f, const OuterState& state) {
        if (state.writes) return true;
        // A mutating method of a module is a function: np.sort(x).
        for (const NameChain& receiver : state.receivers) {
            nb::object value = follow(f, receiver);
            if (!value.is_valid() || !PyModule_Check(value.ptr())) return true;
        }
        for (const nb::object& id : state.reads)
            if (generators().drawn_from(value_of(f, id))) return true;
        return false;
    }

    // For a call through an outer name that the callee lookup passed over
    // (`MODEL.fit(x)`, `helpers.step(x)`, `STATE.rng.normal()`): the
    // function it runs, with `bound` true when the receiver becomes its
    // first parameter; `draws` when it draws from a shared generator.
    nb::object outer_callee(nb::handle f, const OuterState& state, nb::handle node, bool& bound,
                            bool& draws) {
        auto facts = state.calls.find(node.ptr());
        if (facts == state.calls.end()) return nb::none();
        const NameChain& target = facts->second.target;
        if (!target.root.is_valid() || target.attrs.empty()) return nb::none();
        nb::object receiver = follow(f, target, static_cast<std::ptrdiff_t>(target.attrs.size()) - 1);
        if (!receiver.is_valid()) return nb::none();
        nb::object method = method_of(receiver, target.attrs.back(), bound);
        draws = generators().drawn_from(receiver) ||
                (!bound && method.is_valid() && generators().drawn_from(method));
        if (draws || !method.is_valid()) return nb::none();
        return with_code(unwrapped(std::move(method)));
    }

    // Whether the call passes outer state to a parameter the callee writes
    // through: an outer argument, or the receiver of a bound method.
    bool hands_outer_state(const OuterState& state, nb::handle node, nb::handle callee, bool bound) {
        auto facts = state.calls.find(node.ptr());
        bool outer_arguments = facts != state.calls.end() && !facts->second.outer_arguments.empty();
        if (!bound && !outer_arguments) return false;
        const OuterState* called = judged(reading(sig_key(module_, callee), callee));
        if (!called) return false;
        auto writes = [&](const nb::object& param) {
            return param.is_valid() && contains(called->written_params, param);
        };
        if (bound && !called->positional.empty() && writes(called->positional.front())) return true;
        if (!outer_arguments) return false;
        for (const ArgumentSlot& slot : facts->second.outer_arguments)
            if (writes(called->parameter_of(slot, bound))) return true;
        return false;
    }

    nb::handle module_, self_;
    std::optional<AstTypes> ast_;
    std::optional<SharedGenerators> generators_;
    nb::dict index_;  // signature key -> place in readings_
    std::deque<Reading> readings_;
};

nb::object transitive_full(nb::handle module, nb::handle self, nb::handle func) {
    return nb::object(nb::bool_(CalleeWalk(module, self).effect_from(func)));
}

}  // namespace

nb::object transitive_effect(nb::handle module, nb::handle self, nb::handle func) {
    nb::object key = sig_key(module, func);
    return cached_verdict(self, name<"_effect_cache">(), key, [&] {
        return call_method(self, name<"_transitive_full">(), func);
    });
}

PyMethodDef monitor_callee_walk_methods[] = {
    OSTREL_SIGNED(methods::TransitiveEffect),
    OSTREL_METHOD(transitive_full, "_RedadaraMonitor._transitive_full", "func"),
    OSTREL_METHOD(resolve_callee_method, "_RedadaraMonitor._resolve_callee", "node, func"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

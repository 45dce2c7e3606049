// What one function's text does with state it reaches through names that
// are not its own: module globals, free variables of a closure, builtins.
// A remote run changes only its own copies of such state, and nothing
// brings those changes back, so a call that writes through such a name
// must stay here. Read from the parsed text alone, scope by scope as the
// compiler binds names; what only the names' current values can tell (is
// that receiver a module? a generator the caller draws from?) is left to
// the callee walk, which holds the function.
#pragma once

#include <unordered_map>
#include <vector>

#include "analysis/syntax_tree.hpp"

namespace ostrel::redadara {

// How an expression reaches an object from a name: `N.a.b` is the root `N`
// and the attributes `a`, `b`. A subscript or a call on the way makes the
// chain one that cannot be followed without running code (`attributes_only`
// false).
struct NameChain {
    nb::object root;  // the name; null when the expression starts elsewhere
    std::vector<nb::object> attrs;
    bool attributes_only = true;
};

// One argument of a call: by position, or by keyword when `keyword` is set.
struct ArgumentSlot {
    Py_ssize_t position = -1;
    nb::object keyword;
};

// A call of the text that involves outer names.
struct OuterCall {
    std::vector<ArgumentSlot> outer_arguments;  // arguments that hold outer state
    NameChain target;  // the called `N.m`, when `N` is an outer name
};

struct OuterState {
    // Written through an outer name, as the text alone shows: an item or
    // attribute assigned, augmented or deleted, `out=`, an in-place
    // function such as heappush on it.
    bool writes = false;
    // Receivers of calls of a mutating method (append, update, ...) that
    // start at an outer name: a write unless the receiver is a module.
    std::vector<NameChain> receivers;
    // Outer names the text reads.
    std::vector<nb::object> reads;
    // Reads of a module's namespace as a whole, which a remote run finds
    // holding only the names the function's code names: the text alone
    // shows some (`f.__globals__`, a frame's `f_globals`, `import
    // __main__`, the module imported by its own name); the values of the
    // outer names tell the others (`globals()` among `reads`, `N.modules`
    // reaching `sys.modules`, `eval` or `exec` called without a namespace).
    bool reads_namespace = false;
    std::vector<NameChain> module_tables;  // `N.modules`
    std::vector<nb::object> unscoped_calls;  // outer names called without a namespace
    // The definition's parameters: positional ones in order, then the
    // star, keyword-only and double-star ones; and those written through.
    std::vector<nb::object> positional;
    nb::object by_keyword;         // set: the names a keyword argument can bind
    nb::object star, double_star;  // names, or null
    nb::object written_params;     // set
    // By call node (kept alive by the tree).
    std::unordered_map<PyObject*, OuterCall> calls;

    // The parameter an argument binds to, or null.
    nb::object parameter_of(const ArgumentSlot& slot, bool bound) const;
};

// The analysis of `tree`, a function's parsed text: its first top-level
// definition, or the whole text (a lambda's line) when it has none.
OuterState outer_state(const AstTypes& ast, nb::handle tree);

}  // namespace ostrel::redadara

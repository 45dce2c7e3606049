// The values a function's outer names hold now, read without running any
// of the program's code: closure cells, module globals, builtins, and
// attributes found in a module's namespace, an instance's dictionary or a
// class's own attributes. What cannot be read that way is left unknown.
#pragma once

#include "analysis/outer_state.hpp"

namespace ostrel::redadara {

// The value `id` has for `func` now: a cell of its closure, else its
// globals, else its builtins; null when it has none.
nb::object value_of(nb::handle func, nb::handle id);

// `obj.<attribute>` as a plain read would find it, when no descriptor,
// `__getattr__` or property of the program's own could be involved; null
// when it cannot be told so.
nb::object plain_attribute(nb::handle obj, nb::handle attribute);

// What `chain` reaches from `func`'s names, following its first `count`
// attributes (all of them when `count` is negative); null when it cannot
// be followed.
nb::object follow(nb::handle func, const NameChain& chain, std::ptrdiff_t count = -1);

// The random generators a caller shares with the functions it calls: the
// generator objects of `random`, numpy and torch, found among the modules
// the program has loaded (never imported for it).
class SharedGenerators {
public:
    explicit SharedGenerators(nb::handle redadara);

    // Whether `value` is such a generator or a method bound to one (what
    // `from random import choice` binds).
    bool drawn_from(nb::handle value) const;

private:
    nb::object types_;  // tuple of classes
};

}  // namespace ostrel::redadara

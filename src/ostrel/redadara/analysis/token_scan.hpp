// The token scan: whether any member of a token list occurs in a text as a
// plain, case-sensitive substring.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

inline bool token_hit(nb::handle text, nb::handle tokens) {
    for (nb::handle token : tokens)
        if (contains(text, token)) return true;
    return false;
}

// The scan over a token list looked up as a module global at this use.
template <support::Literal List>
bool tokens_hit(nb::handle module, nb::handle text) {
    return token_hit(text, global(module, name<List>()));
}

}  // namespace ostrel::redadara

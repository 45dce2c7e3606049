// The token scan: whether any member of a token list occurs in a text as a
// plain, case-sensitive substring.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

// `any(token in text for token in tokens)`. A tuple of strings (immutable,
// so it stands for the same tokens as long as it lives) is compiled once
// and read in one pass over a plain string's text; anything else is
// searched token by token.
bool token_hit(nb::handle text, nb::handle tokens);

// The scan over a token list looked up as a module global at this use.
template <support::Literal List>
bool tokens_hit(nb::handle module, nb::handle text) {
    return token_hit(text, global(module, name<List>()));
}

}  // namespace ostrel::redadara

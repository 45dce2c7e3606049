// A token list compiled into one automaton, so that a scan reads the text
// once instead of searching it once per token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel::redadara {

// An Aho-Corasick automaton over UTF-8 bytes. Matching UTF-8 bytes is
// matching code points: a valid UTF-8 token occurs in a valid UTF-8 text
// exactly where its characters occur in the text's characters.
class TokenMatcher {
public:
    explicit TokenMatcher(const std::vector<std::string_view>& tokens);

    // Whether any token occurs in `text`.
    bool any_in(std::string_view text) const;

private:
    std::uint8_t classes_[256] = {};  // byte -> column; 0 for bytes no token holds
    std::size_t columns_ = 1;
    std::vector<std::int32_t> next_;  // state * columns_ + column -> state
    std::vector<std::uint8_t> hit_;   // a token ends at this state
    bool always_ = false;             // an empty token occurs in every text
};

}  // namespace ostrel::redadara

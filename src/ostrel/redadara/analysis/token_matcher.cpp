// Building the automaton from the tokens and running a text through it.

#include "analysis/token_matcher.hpp"

#include <deque>

namespace ostrel::redadara {

TokenMatcher::TokenMatcher(const std::vector<std::string_view>& tokens) {
    for (std::string_view token : tokens) {
        if (token.empty()) always_ = true;
        for (unsigned char byte : token)
            if (!classes_[byte]) classes_[byte] = static_cast<std::uint8_t>(columns_++);
    }
    // The trie, with -1 for a missing edge.
    next_.assign(columns_, -1);
    hit_.assign(1, false);
    for (std::string_view token : tokens) {
        std::int32_t state = 0;
        for (unsigned char byte : token) {
            std::int32_t& edge = next_[state * columns_ + classes_[byte]];
            if (edge < 0) {
                edge = static_cast<std::int32_t>(hit_.size());
                hit_.push_back(false);
                next_.resize(next_.size() + columns_, -1);
            }
            state = next_[state * columns_ + classes_[byte]];
        }
        hit_[state] = true;
    }
    // Breadth first, each missing edge takes its failure state's edge, so
    // the trie becomes a complete automaton; a state hits when its longest
    // proper suffix state hits.
    std::vector<std::int32_t> fail(hit_.size(), 0);
    std::deque<std::int32_t> queue;
    for (std::size_t c = 0; c < columns_; ++c) {
        std::int32_t& edge = next_[c];
        if (edge < 0) {
            edge = 0;
        } else {
            fail[edge] = 0;
            queue.push_back(edge);
        }
    }
    while (!queue.empty()) {
        std::int32_t state = queue.front();
        queue.pop_front();
        if (hit_[fail[state]]) hit_[state] = true;
        for (std::size_t c = 0; c < columns_; ++c) {
            std::int32_t& edge = next_[state * columns_ + c];
            std::int32_t fallback = next_[fail[state] * columns_ + c];
            if (edge < 0) {
                edge = fallback;
            } else {
                fail[edge] = fallback;
                queue.push_back(edge);
            }
        }
    }
}

bool TokenMatcher::any_in(std::string_view text) const {
    if (always_) return true;
    std::int32_t state = 0;
    for (unsigned char byte : text) {
        state = next_[state * columns_ + classes_[byte]];
        if (hit_[state]) return true;
    }
    return false;
}

}  // namespace ostrel::redadara

// The parameter text of a signature, as its table entry shows it to
// `inspect`, parsed at compile time into the binder's names, counts and the
// text and kind of each default, so that none of them can drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "support/functions.hpp"
#include "support/names.hpp"

namespace ostrel::support {

namespace sig {

// The parameter text split at its top-level commas (a default may hold
// commas inside brackets or quotes).
struct Piece {
    std::size_t begin, end;  // trimmed
};

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t'; }

// Calls `comma(i)` at each comma outside brackets and quotes.
template <std::size_t Size, class Comma>
constexpr void top_level_commas(const char (&text)[Size], Comma&& comma) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i + 1 < Size; ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            comma(i);
        }
    }
}

template <std::size_t Size>
constexpr std::size_t count_pieces(const char (&text)[Size]) {
    bool blank = true;
    for (std::size_t i = 0; i + 1 < Size; ++i) blank = blank && is_space(text[i]);
    if (blank) return 0;
    std::size_t commas = 0;
    top_level_commas(text, [&](std::size_t) { ++commas; });
    return commas + 1;
}

template <std::size_t Pieces, std::size_t Size>
constexpr std::array<Piece, Pieces> split(const char (&text)[Size]) {
    std::array<Piece, Pieces> out{};
    std::size_t n = 0, start = 0;
    auto close = [&](std::size_t stop) {
        std::size_t b = start, e = stop;
        while (b < e && is_space(text[b])) ++b;
        while (e > b && is_space(text[e - 1])) --e;
        if (b == e) throw "empty parameter in a signature";
        out[n++] = {b, e};
        start = stop + 1;
    };
    top_level_commas(text, close);
    if (Pieces) close(Size - 1);
    return out;
}

// What a default's text is, as far as the binder can make it itself.
enum class Default { none_, true_, false_, int_, float_, str_, empty_tuple, other };

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <std::size_t Size>
constexpr Default classify(const char (&text)[Size], std::size_t b, std::size_t e) {
    auto is = [&](const char* word) {
        std::size_t n = 0;
        while (word[n]) ++n;
        if (e - b != n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (text[b + i] != word[i]) return false;
        return true;
    };
    if (is("None")) return Default::none_;
    if (is("True")) return Default::true_;
    if (is("False")) return Default::false_;
    if (is("()")) return Default::empty_tuple;
    char first = text[b], last = text[e - 1];
    if (e - b >= 2 && (first == '\'' || first == '"') && last == first) {
        for (std::size_t i = b + 1; i + 1 < e; ++i)
            if (text[i] == '\\' || text[i] == first) return Default::other;
        return Default::str_;
    }
    std::size_t i = b + (first == '-');
    if (i == e || !is_digit(text[i])) return Default::other;
    bool real = false;
    for (; i < e; ++i) {
        char c = text[i];
        if (c == '.' || c == 'e' || c == 'E') real = true;
        else if (!is_digit(c) && !((c == '-' || c == '+') && (text[i - 1] == 'e' || text[i - 1] == 'E')))
            return Default::other;
    }
    return real ? Default::float_ : Default::int_;
}

// What the binder needs: each name in one buffer, NUL-terminated, the two
// counts, and each default's text and kind. `*` ends the positional
// parameters, as does `*name`, which collects the extra positional
// arguments; `**kwargs` and `/` have no place in the binder and are
// refused at compile time.
template <std::size_t Pieces, std::size_t Size>
struct Parsed {
    std::size_t count = 0;             // named parameters
    std::array<std::size_t, Pieces> offsets{};
    std::array<char, Size + Pieces> buffer{};
    std::array<Piece, Pieces> defaults{};  // the text after `=`; empty when none
    std::array<Default, Pieces> kinds{};
    int positional = -1;
    int required = 0;
    int rest = -1;  // the body's parameter that takes `*name`, if any
};

template <std::size_t Pieces, std::size_t Size>
constexpr Parsed<Pieces, Size> parse(const char (&text)[Size]) {
    Parsed<Pieces, Size> out;
    std::array<Piece, Pieces> pieces = split<Pieces>(text);
    std::size_t used = 0;
    bool defaults = false;
    for (const Piece& piece : pieces) {
        if (text[piece.begin] == '*' && out.positional < 0 &&
            (piece.end - piece.begin == 1 || text[piece.begin + 1] != '*')) {
            out.positional = static_cast<int>(out.count);
            if (piece.end - piece.begin > 1) out.rest = static_cast<int>(out.count);
            continue;
        }
        if (text[piece.begin] == '*' || text[piece.begin] == '/')
            throw "the binder takes one '*' or '*name', and neither **kwargs nor '/'";
        std::size_t name_end = piece.begin;
        while (name_end < piece.end && text[name_end] != '=' && !is_space(text[name_end])) ++name_end;
        std::size_t equals = name_end;
        while (equals < piece.end && text[equals] != '=') ++equals;
        bool has_default = equals < piece.end;
        if (out.positional < 0) {
            if (has_default) defaults = true;
            else if (defaults) throw "a parameter without a default follows one with a default";
            else ++out.required;
        } else if (!has_default) {
            throw "a keyword-only parameter without a default";
        }
        if (has_default) {
            std::size_t b = equals + 1;
            while (b < piece.end && is_space(text[b])) ++b;
            out.defaults[out.count] = {b, piece.end};
            out.kinds[out.count] = classify(text, b, piece.end);
        } else {
            out.kinds[out.count] = Default::other;
        }
        out.offsets[out.count++] = used;
        for (std::size_t i = piece.begin; i < name_end; ++i) out.buffer[used++] = text[i];
        out.buffer[used++] = '\0';
    }
    if (out.positional < 0) out.positional = static_cast<int>(out.count);
    return out;
}

template <Literal Text>
inline constexpr auto parsed = parse<count_pieces(Text.text)>(Text.text);

template <Literal Text, std::size_t... I>
constexpr std::array<const char*, sizeof...(I)> names(std::index_sequence<I...>) {
    return {&parsed<Text>.buffer[parsed<Text>.offsets[I]]...};
}

// The text of `Parts` one after the other, as one literal.
template <Literal... Parts>
constexpr auto concat() {
    constexpr std::size_t size = (0 + ... + (sizeof(Parts.text) - 1)) + 1;
    char out[size]{};
    std::size_t n = 0;
    for (const char* part : {static_cast<const char*>(Parts.text)...})
        while (*part) out[n++] = *part++;
    return Literal<size>(out);
}

// The index of the last '.' of `Qualname`, or -1 when it holds none.
template <Literal Qualname>
constexpr std::ptrdiff_t last_dot() {
    std::ptrdiff_t at = -1;
    for (std::size_t i = 0; Qualname.text[i]; ++i)
        if (Qualname.text[i] == '.') at = static_cast<std::ptrdiff_t>(i);
    return at;
}

// What follows the last '.' of `Qualname`.
template <Literal Qualname>
constexpr auto last_name() {
    constexpr std::size_t start = static_cast<std::size_t>(last_dot<Qualname>() + 1);
    char out[sizeof(Qualname.text) - start]{};
    for (std::size_t i = start; i < sizeof(Qualname.text); ++i) out[i - start] = Qualname.text[i];
    return Literal<sizeof(Qualname.text) - start>(out);
}

// Whether a method's text, which leaves `self` out, starts with a comma or
// names `self` first: the marks of `self` written in (or of the comma that
// used to follow it), which would shift every argument by one.
template <std::size_t Size>
constexpr bool writes_self(const char (&text)[Size]) {
    std::size_t i = 0;
    while (i + 1 < Size && is_space(text[i])) ++i;
    if (i + 1 < Size && text[i] == ',') return true;
    for (char c : {'s', 'e', 'l', 'f'}) {
        if (i + 1 >= Size || text[i] != c) return false;
        ++i;
    }
    return i + 1 >= Size || text[i] == ',' || text[i] == '=' || is_space(text[i]);
}

// The binder's text of a method: its instance, then the method's text.
template <Literal Text>
constexpr auto method_text() {
    if constexpr (count_pieces(Text.text) == 0)
        return Literal("self");
    else
        return concat<"self, ", Text>();
}

// What precedes the last '.' of `Qualname`: a method's class.
template <Literal Qualname>
constexpr auto owner_name() {
    constexpr std::size_t end =
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(last_dot<Qualname>(), 0));
    char out[end + 1]{};
    for (std::size_t i = 0; i < end; ++i) out[i] = Qualname.text[i];
    return Literal<end + 1>(out);
}

}  // namespace sig

template <Literal... Parts>
inline constexpr auto concat = sig::concat<Parts...>();

// The binder's parameters of the function `Qualname` whose parameter text
// (what follows `$module, ` or `$self, ` in its text signature) is `Text`.
template <Literal Qualname, Literal Text>
inline constexpr Params<sig::parsed<Text>.count> params_of{
    Qualname.text, sig::names<Text>(std::make_index_sequence<sig::parsed<Text>.count>{}),
    sig::parsed<Text>.positional, sig::parsed<Text>.required, sig::parsed<Text>.rest >= 0};

// What the parse gives, checked where it is compiled.
static_assert(params_of<"f", "">.names.size() == 0);
static_assert(params_of<"f", "a, b=(1, 2), *, c='x, y', d=None">.names.size() == 4 &&
              params_of<"f", "a, b=(1, 2), *, c='x, y', d=None">.positional == 2 &&
              params_of<"f", "a, b=(1, 2), *, c='x, y', d=None">.required == 1);
static_assert(params_of<"f", "self, x, y=0">.positional == 3 &&
              params_of<"f", "self, x, y=0">.required == 2 &&
              params_of<"f", "self, x, y=0">.names[1][0] == 'x' &&
              params_of<"f", "self, x, y=0">.names[1][1] == '\0');
static_assert(params_of<"f", "self, *exc">.names.size() == 1 &&
              params_of<"f", "self, *exc">.positional == 1 && params_of<"f", "self, *exc">.rest);
static_assert(sig::writes_self(", x") && sig::writes_self("self") && sig::writes_self("self, x") &&
              !sig::writes_self("x, self") && !sig::writes_self("selfish") && !sig::writes_self(""));
static_assert(sig::parsed<"a=None, b=-3, c=2.5e-3, d='x', e=(1,), f=True, g=()">.kinds ==
              std::array{sig::Default::none_, sig::Default::int_, sig::Default::float_,
                         sig::Default::str_, sig::Default::other, sig::Default::true_,
                         sig::Default::empty_tuple});

}  // namespace ostrel::support

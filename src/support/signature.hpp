// One source per signature: a function's parameter text, as its table entry
// shows it to `inspect`, parsed at compile time into the binder's names and
// counts, so the two cannot drift apart.
//
//   nb::object share(nb::handle module, PyObject* shas, ...);   // null: not given
//   OSTREL_DEF(share, "share", "*, shas=None, ...", "Docstring.")
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <utility>

#include "support/functions.hpp"
#include "support/names.hpp"
#include "support/self_methods.hpp"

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

// What the binder needs: each name in one buffer, NUL-terminated, and the
// two counts. `*` ends the positional parameters; `*args`, `**kwargs` and
// `/` have no place in the binder and are refused at compile time.
template <std::size_t Pieces, std::size_t Size>
struct Parsed {
    std::size_t count = 0;             // named parameters
    std::array<std::size_t, Pieces> offsets{};
    std::array<char, Size + Pieces> buffer{};
    int positional = -1;
    int required = 0;
};

template <std::size_t Pieces, std::size_t Size>
constexpr Parsed<Pieces, Size> parse(const char (&text)[Size]) {
    Parsed<Pieces, Size> out;
    std::array<Piece, Pieces> pieces = split<Pieces>(text);
    std::size_t used = 0;
    bool defaults = false;
    for (const Piece& piece : pieces) {
        if (piece.end - piece.begin == 1 && text[piece.begin] == '*') {
            if (out.positional >= 0) throw "two '*' in a signature";
            out.positional = static_cast<int>(out.count);
            continue;
        }
        if (text[piece.begin] == '*' || text[piece.begin] == '/')
            throw "the binder takes neither *args, **kwargs nor '/'";
        std::size_t name_end = piece.begin;
        while (name_end < piece.end && text[name_end] != '=' && !is_space(text[name_end])) ++name_end;
        bool has_default = false;
        for (std::size_t i = name_end; i < piece.end; ++i) has_default |= text[i] == '=';
        if (out.positional < 0) {
            if (has_default) defaults = true;
            else if (defaults) throw "a parameter without a default follows one with a default";
            else ++out.required;
        } else if (!has_default) {
            throw "a keyword-only parameter without a default";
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

}  // namespace sig

// The binder's parameters of the function `Qualname` whose parameter text
// (what follows `$module, ` or `$self, ` in its text signature) is `Text`.
template <Literal Qualname, Literal Text>
inline constexpr Params<sig::parsed<Text>.count> params_of{
    Qualname.text, sig::names<Text>(std::make_index_sequence<sig::parsed<Text>.count>{}),
    sig::parsed<Text>.positional, sig::parsed<Text>.required};

// What the parse gives, checked where it is compiled.
static_assert(params_of<"f", "">.names.size() == 0);
static_assert(params_of<"f", "a, b=(1, 2), *, c='x, y', d=None">.names.size() == 4 &&
              params_of<"f", "a, b=(1, 2), *, c='x, y', d=None">.positional == 2 &&
              params_of<"f", "a, b=(1, 2), *, c='x, y', d=None">.required == 1);
static_assert(params_of<"f", "self, x, y=0">.positional == 3 &&
              params_of<"f", "self, x, y=0">.required == 2 &&
              params_of<"f", "self, x, y=0">.names[1][0] == 'x' &&
              params_of<"f", "self, x, y=0">.names[1][1] == '\0');

namespace detail {

// The C-API entry of `Body(module, PyObject* param...)`, bound by `Params`.
template <const auto& P, auto Body>
PyObject* bound(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_with(P, args, nargs, kwnames, [&](auto... given) -> nb::object {
        return Body(nb::handle(module), given...);
    });
}

}  // namespace detail

}  // namespace ostrel::support

// A module function whose binder and text signature come from one text:
// `body(nb::handle module, PyObject* param...)` gets each parameter, null
// when not given. The optional last argument is the docstring.
#define OSTREL_DEF(body, name, signature, ...)                                              \
    {name,                                                                                  \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(                           \
         &ostrel::support::detail::bound<ostrel::support::params_of<name, signature>, body>)), \
     METH_FASTCALL | METH_KEYWORDS, name "($module, " signature ")\n--\n\n" __VA_ARGS__}

// A method of a plain class (see self_methods.hpp) whose binder and text
// signature come from one text: `body(nb::handle module, PyObject* self,
// PyObject* param...)`; `signature` lists the parameters after `self`, each
// after a comma, as in OSTREL_SELF_METHOD; `cls` names the class in messages.
#define OSTREL_SELF_DEF(body, cls, name, signature, ...)                                     \
    {name,                                                                                  \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(                           \
         &ostrel::support::self_method<&ostrel::support::detail::bound<                     \
             ostrel::support::params_of<cls "." name, "self" signature>, body>,              \
             &method_module>)),                                                              \
     METH_FASTCALL | METH_KEYWORDS, name "($self" signature ")\n--\n\n" __VA_ARGS__}

// One source per signature: a function's parameter text, as its table entry
// shows it to `inspect`, parsed at compile time into the binder's names,
// counts and literal defaults, so they cannot drift apart.
//
//   nb::object share(nb::handle module, PyObject* shas, ...);   // null: not given
//   OSTREL_DEF(share, "share", "*, shas=None, ...", "Docstring.")
//
// A function that other C++ calls directly is declared once as a `Signed`
// type (below) and entered in its table with OSTREL_SIGNED or
// OSTREL_SIGNED_SELF; a `tp_init` binds with `params_of`.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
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

// What follows the last '.' of `Qualname`.
template <Literal Qualname>
constexpr auto last_name() {
    constexpr std::size_t start = [] {
        std::size_t at = 0;
        for (std::size_t i = 0; Qualname.text[i]; ++i)
            if (Qualname.text[i] == '.') at = i + 1;
        return at;
    }();
    char out[sizeof(Qualname.text) - start]{};
    for (std::size_t i = start; i < sizeof(Qualname.text); ++i) out[i - start] = Qualname.text[i];
    return Literal<sizeof(Qualname.text) - start>(out);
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
static_assert(sig::parsed<"a=None, b=-3, c=2.5e-3, d='x', e=(1,), f=True, g=()">.kinds ==
              std::array{sig::Default::none_, sig::Default::int_, sig::Default::float_,
                         sig::Default::str_, sig::Default::other, sig::Default::true_,
                         sig::Default::empty_tuple});

namespace detail {

template <class F>
struct body_of;
template <class R, class Module, class... A>
struct body_of<R (*)(Module, A...)> {
    using Args = std::tuple<A...>;
};

// The literal defaults of `Text`, made at the first call that needs one and
// kept for the process, as interned names are: they are immutable.
template <Literal Text>
PyObject* literal_default(std::size_t index) {
    constexpr auto& p = sig::parsed<Text>;
    static const auto made = [] {
        std::array<PyObject*, p.count> out{};
        for (std::size_t i = 0; i < p.count; ++i) {
            std::string text(&Text.text[p.defaults[i].begin], &Text.text[p.defaults[i].end]);
            PyObject* value = nullptr;
            switch (p.kinds[i]) {
                case sig::Default::none_: value = Py_None; break;
                case sig::Default::true_: value = Py_True; break;
                case sig::Default::false_: value = Py_False; break;
                case sig::Default::empty_tuple: value = PyTuple_New(0); break;
                case sig::Default::int_: value = PyLong_FromString(text.c_str(), nullptr, 10); break;
                case sig::Default::float_: {
                    double number = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
                    value = number == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(number);
                    break;
                }
                case sig::Default::str_:
                    value = PyUnicode_InternFromString(text.substr(1, text.size() - 2).c_str());
                    break;
                case sig::Default::other: continue;
            }
            if (!value) throw nb::python_error();
            out[i] = value;
        }
        return out;
    }();
    return made[index];
}

}  // namespace detail

// A function of the module convention whose binder, text signature,
// literal defaults and docstring come from one declaration:
//
//   nb::object upload(nb::handle module, nb::handle self, nb::handle arg, nb::handle label);
//   using Upload = Signed<"DataOffloader._upload", "self, arg, label='Uploading data'", upload,
//                         "Docstring.">;
//
// The body takes the module, then one parameter per name of the text (a
// `*name` gives a tuple in its place). A parameter declared `PyObject*` is
// null when not given, and the body supplies its default; one declared
// otherwise (`nb::handle`) gets the text's default, which must then be a
// literal the binder can make (None, True, False, an int, a float, a quoted
// str without escapes, `()`). `Upload::call` is the function a table entry
// (OSTREL_SIGNED, OSTREL_SIGNED_SELF) binds, which
// `SelfView::call` and `is_own_function` may call or recognise directly.
template <Literal Qualname, Literal Text, auto Body, Literal Doc = "">
struct Signed {
    static constexpr const auto& params = params_of<Qualname, Text>;
    static constexpr const auto& parsed = sig::parsed<Text>;
    static constexpr auto name_literal = sig::last_name<Qualname>();
    static constexpr auto function_doc_literal =
        concat<name_literal, "($module, ", Text, ")\n--\n\n", Doc>;
    static constexpr auto method_doc_literal = concat<name_literal, "($", Text, ")\n--\n\n", Doc>;
    static constexpr const char* name = name_literal.text;
    static constexpr const char* text = Text.text;
    static constexpr const char* function_doc = function_doc_literal.text;
    static constexpr const char* method_doc = method_doc_literal.text;

    using Args = typename detail::body_of<decltype(Body)>::Args;
    static constexpr std::size_t arity = std::tuple_size_v<Args>;
    static_assert(arity == parsed.count + (parsed.rest >= 0),
                  "the body takes the module, then one parameter per name of the signature");

    static PyObject* call(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
        return run(module, nullptr, args, nargs, kwnames);
    }

    // The entry through which Python calls it as a method: the instance
    // comes apart from the other arguments and binds as the first, without a
    // copy of the argument vector; the module is `Module()`.
    template <PyObject* (*Module)()>
    static PyObject* self_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
        return run(Module(), self, args, nargs, kwnames);
    }

private:
    static PyObject* run(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
        return guarded([&]() -> nb::object {
            std::array<PyObject*, params.names.size()> given =
                bind_interned<params>(args, nargs, kwnames, self);
            nb::object rest;
            if constexpr (parsed.rest >= 0) {
                // The extra positional arguments, past the named ones.
                Py_ssize_t all = PyVectorcall_NARGS(nargs);
                Py_ssize_t first = std::min<Py_ssize_t>(all, params.positional - (self ? 1 : 0));
                rest = check(PyTuple_New(all - first));
                for (Py_ssize_t i = first; i < all; ++i)
                    PyTuple_SET_ITEM(rest.ptr(), i - first, Py_NewRef(args[i]));
            }
            return invoke(module, given, rest, std::make_index_sequence<arity>{});
        });
    }

    template <std::size_t I>
    static decltype(auto) argument(const std::array<PyObject*, params.names.size()>& given,
                                   const nb::object& rest) {
        constexpr int rest_at = parsed.rest;
        if constexpr (rest_at >= 0 && I == static_cast<std::size_t>(rest_at)) {
            return nb::handle(rest);
        } else {
            constexpr std::size_t slot = rest_at >= 0 && I > static_cast<std::size_t>(rest_at) ? I - 1 : I;
            using Param = std::tuple_element_t<I, Args>;
            if constexpr (std::is_same_v<Param, PyObject*>) {
                return given[slot];
            } else {
                if constexpr (slot >= static_cast<std::size_t>(parsed.required)) {
                    static_assert(parsed.kinds[slot] != sig::Default::other,
                                  "a parameter taken as a handle needs a literal default; take "
                                  "it as PyObject* and supply the default in the body");
                    if (!given[slot]) return nb::handle(detail::literal_default<Text>(slot));
                }
                return nb::handle(given[slot]);
            }
        }
    }

    template <std::size_t... I>
    static nb::object invoke(PyObject* module, const std::array<PyObject*, params.names.size()>& given,
                             const nb::object& rest, std::index_sequence<I...>) {
        return Body(nb::handle(module), argument<I>(given, rest)...);
    }
};

// Table entries of a `Signed` function: a module function, and a method
// (of a plain class, self_methods.hpp, or of a type made from a PyType_Spec; the
// module is the library's `method_module()`).
template <class S>
PyMethodDef function_def() {
    return {S::name, as_cfunction(&S::call), METH_FASTCALL | METH_KEYWORDS, S::function_doc};
}

template <class S, PyObject* (*Module)()>
PyMethodDef self_def() {
    return {S::name, as_cfunction(&S::template self_method<Module>),
            METH_FASTCALL | METH_KEYWORDS, S::method_doc};
}

}  // namespace ostrel::support

#define OSTREL_SIGNED(...) ostrel::support::function_def<__VA_ARGS__>()
#define OSTREL_SIGNED_SELF(...) ostrel::support::self_def<__VA_ARGS__, &method_module>()

// A module function whose binder and text signature come from one text:
// `body(nb::handle module, param...)`, each parameter as `Signed` says. The
// optional last argument is the docstring.
#define OSTREL_DEF(body, name, signature, ...) \
    ostrel::support::function_def<                                                  \
        ostrel::support::Signed<name, signature, body __VA_OPT__(, ) __VA_ARGS__>>()

// A method of a plain class (see self_methods.hpp) whose binder and text
// signature come from one text: `body(nb::handle module, self, param...)`;
// `signature` lists the parameters after `self`, each after a comma
// (`", nbytes"`); `cls` names the class in messages.
#define OSTREL_SELF_DEF(body, cls, name, signature, ...)                                     \
    ostrel::support::self_def<ostrel::support::Signed<cls "." name, "self" signature,        \
                                                      body __VA_OPT__(, ) __VA_ARGS__>,       \
                              &method_module>()

// TEMPORARY: the old forms, while the libraries move to the new ones.
// Signatures whose defaults are module values, bound once when the module is
// built, as a Python `def` binds its defaults: a setting read at import
// (`_MIN_SECONDS_DEFAULT`), a sentinel (`_UNSET`), `time.monotonic`. The
// parameter text (see signature.hpp) gives each default as a literal (None,
// True, False, a number, a quoted string) or as a dotted name read from the
// module's globals (a literal the binder makes itself, as `Signed` does;
// the rest is read when the module is built); from that one text come the
// binder's names and counts, the defaults a call receives and what
// `inspect` shows.
//
//   using Init = BoundSignature<"_LoadGate.__init__", "self, clock, n_on=_HYST_ON">;
//   state.gate_defaults = Init::bind_defaults(module);           // at import
//   return Init::call(state.gate_defaults, args, nargs, kwnames,
//                     [&](nb::handle self, nb::handle clock, nb::handle n_on) {...});
//   Init::text(state.gate_defaults)    // "self, clock, n_on=4": a text signature
//
// A body parameter declared `nb::handle` receives the argument or, when it
// was not given, its default; one declared `PyObject*` receives the
// argument or null, for a body that tells the two apart.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/globals.hpp"
#include "support/default_values.hpp"

namespace ostrel::support {

namespace detail {

// The parameter types of a body: a lambda's call operator or a function.
template <class F>
struct body_params : body_params<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct body_params<R (C::*)(A...) const> {
    using type = std::tuple<A...>;
};
template <class C, class R, class... A>
struct body_params<R (C::*)(A...)> {
    using type = std::tuple<A...>;
};

}  // namespace detail

template <Literal Qualname, Literal Text>
struct BoundSignature {
    static constexpr const auto& params = params_of<Qualname, Text>;
    static constexpr const auto& parsed = sig::parsed<Text>;
    static constexpr std::size_t count = params.names.size();
    static_assert(parsed.rest < 0, "no `*name` here");

    // The default of each named parameter in order, null where it has none.
    using Defaults = PyObject* const*;

    // The place of parameter `Name`; a name the text does not hold does not compile.
    template <Literal Name>
    static constexpr std::size_t index = index_of(params.names, Name.text);

    // Reads every default; the values are kept for the process.
    static Defaults bind_defaults(nb::handle module) {
        auto* out = new PyObject*[count]();
        for (std::size_t i = 0; i < count; ++i) {
            const sig::Piece& piece = parsed.defaults[i];
            if (piece.begin == piece.end) continue;
            if (parsed.kinds[i] != sig::Default::other) {
                out[i] = detail::literal_default<Text>(i);
            } else {
                std::string_view text(Text.text + piece.begin, piece.end - piece.begin);
                out[i] = detail::module_default(module, text).release().ptr();
            }
        }
        return out;
    }

    template <Literal Name>
    static nb::handle default_of(Defaults defaults) {
        return defaults[index<Name>];
    }

    // The parameter text with each default shown as its value's repr, as a
    // text signature shows it.
    static std::string text(Defaults defaults) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            if (static_cast<int>(i) == params.positional) out += "*, ";
            out += params.names[i];
            if (defaults[i]) (out += '=') += nb::repr(defaults[i]).c_str();
        }
        return out;
    }

    // inspect.Signature of the parameters after the first `skip` (a
    // method's `self`), for a default that has no text form.
    static nb::object signature(nb::handle inspect, Defaults defaults, std::size_t skip = 0) {
        nb::object parameter = nb::getattr(inspect, "Parameter");
        nb::object by_position = nb::getattr(parameter, "POSITIONAL_OR_KEYWORD");
        nb::object by_keyword = nb::getattr(parameter, "KEYWORD_ONLY");
        nb::list parameters;
        for (std::size_t i = skip; i < count; ++i) {
            nb::dict kwargs;
            if (defaults[i]) kwargs["default"] = nb::handle(defaults[i]);
            nb::handle kind = static_cast<int>(i) < params.positional ? by_position : by_keyword;
            parameters.append(check(PyObject_Call(
                parameter.ptr(), nb::make_tuple(params.names[i], kind).ptr(), kwargs.ptr())));
        }
        return nb::getattr(inspect, "Signature")(parameters);
    }

    // Binds a call and runs `body` at a C-API boundary; see the head comment.
    template <class Body>
    static PyObject* call(Defaults defaults, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Body&& body) {
        using Types = typename detail::body_params<std::decay_t<Body>>::type;
        static_assert(std::tuple_size_v<Types> == count, "one body parameter per name");
        return guarded([&] {
            std::array<PyObject*, count> given = bind_interned<params>(args, nargs, kwnames);
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                return body(argument<std::tuple_element_t<I, Types>>(given[I], defaults[I])...);
            }(std::make_index_sequence<count>{});
        });
    }

private:
    template <class T>
    static T argument(PyObject* given, PyObject* fallback) {
        if constexpr (std::is_same_v<T, PyObject*>) return given;
        else return T(given ? given : fallback);
    }
};

// The binder of a tuple-and-dictionary call, as `tp_init` receives it.
template <std::size_t N>
std::array<PyObject*, N> bind(const Params<N>& params, PyObject* self, PyObject* args,
                              PyObject* kwargs) {
    ArgumentVector call(self, args, kwargs);
    return bind(params, call.args(), call.nargs(), call.kwnames());
}

template <class S, PyObject* (*Module)()>
PyMethodDef legacy_self_def() {
    return {S::name, as_cfunction(&S::template self_method<Module>),
            METH_FASTCALL | METH_KEYWORDS, S::method_doc};
}

}  // namespace ostrel::support

#define OSTREL_SIGNED_SELF(...) ostrel::support::legacy_self_def<__VA_ARGS__, &method_module>()
#define OSTREL_SELF_DEF(body, cls, name, signature, ...)                                     \
    ostrel::support::legacy_self_def<ostrel::support::Signed<cls "." name, "self" signature, \
                                                      body __VA_OPT__(, ) __VA_ARGS__>,       \
                              &method_module>()

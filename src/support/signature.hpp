// One declaration per callable: its Python name, its parameter text as
// `inspect` shows it, its C++ body and its docstring. The binder, the text
// signature, the defaults and the table entry all come from it, so none of
// them can drift apart. Every callable takes one of four forms:
//
//   1. A module function, in its table (a plain class's `__init__` too,
//      which is a function whose text starts with `self`):
//        OSTREL_DEF(share, "share", "*, shas=None", "Docstring.")
//   2. A method, of a plain class or of a PyType_Spec type, in its table;
//      the text leaves `self` out (a static_assert refuses one that starts
//      with `self` or a comma):
//        OSTREL_METHOD(step, "_LoadGate.step", "cpu, mem, gpu_bad=False")
//   3. One that C++ calls directly, or a type's constructor: a named type,
//        using Emit = Signed<"_emit", "line", emit>;
//        using Record = Method<"DepthController.record", "nbytes", record>;
//      entered as OSTREL_SIGNED(Record) in its table or OSTREL_TP_INIT(Init)
//      in its type's slots, and called as call_global<Emit>(module, line)
//      (GlobalFunction<Emit> to test for the own function) or
//      self.call<Record>(nbytes), which take its Python name from the type.
//   4. A function whose defaults name module values (`n_on=_HYST_ON`,
//      `time.monotonic`): a named `Signed`, entered at import with
//      `X::bind(module)`, which reads them once, as a Python `def` does, and
//      writes the text signature, or `__signature__` for a value that has
//      no text form.
//
// A body is a named function, `nb::object body(nb::handle module, param...)`,
// with one parameter per name of the text (a method's first is the
// instance; a `*name` gives a tuple in its place). A parameter declared
// `PyObject*` is null when not given and the body supplies its default; one
// declared otherwise (`nb::handle`) receives the text's default.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/default_values.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/globals.hpp"
#include "support/lazy_signature.hpp"
#include "support/names.hpp"
#include "support/objects.hpp"
#include "support/self_methods.hpp"
#include "support/signature_parse.hpp"

namespace ostrel {

// The module a library's methods receive, for a library that has methods;
// this one, found where a library declares none, is refused at compile time
// by its type (a comparison of function addresses is not a constant
// expression in every build).
struct NoMethodModule;
inline NoMethodModule* method_module() { return nullptr; }

}  // namespace ostrel

namespace ostrel::support {

namespace detail {

template <class F>
struct body_of;
template <class R, class Module, class... A>
struct body_of<R (*)(Module, A...)> {
    using Args = std::tuple<A...>;
};

// The binder's text of a method, `self` first; a text that writes `self`
// itself is refused before it is parsed.
template <Literal Text>
constexpr auto checked_method_text() {
    static_assert(!sig::writes_self(Text.text),
                  "a method's text leaves out `self` and starts with its first parameter: "
                  "\"x, y=None\", not \"self, x, y=None\" nor \", x, y=None\"");
    if constexpr (sig::writes_self(Text.text))
        return Literal("self");
    else
        return sig::method_text<Text>();
}

// What `Signed` and `Method` share. `Text` is the binder's text: a method's
// starts with `self`.
template <Literal Qualname, Literal Text, auto Body, Literal Doc, bool IsMethod>
struct Callable {
    static constexpr bool is_method = IsMethod;
    static constexpr auto body = Body;
    static constexpr const auto& params = params_of<Qualname, Text>;
    static constexpr const auto& parsed = sig::parsed<Text>;
    static constexpr std::size_t count = params.names.size();
    static constexpr auto name_literal = sig::last_name<Qualname>();
    static constexpr auto function_doc_literal =
        concat<name_literal, "($module, ", Text, ")\n--\n\n", Doc>;
    static constexpr auto method_doc_literal = concat<name_literal, "($", Text, ")\n--\n\n", Doc>;
    static constexpr const char* name = name_literal.text;
    static constexpr const char* function_doc = function_doc_literal.text;
    static constexpr const char* method_doc = method_doc_literal.text;

    using Args = typename body_of<decltype(Body)>::Args;
    static constexpr std::size_t arity = std::tuple_size_v<Args>;
    static_assert(arity == parsed.count + (parsed.rest >= 0),
                  "the body takes the module, then one parameter per name of the signature");

    // Whether a default names a module value, which `bind` reads at import.
    static constexpr bool binds_at_import = [] {
        for (std::size_t i = 0; i < parsed.count; ++i)
            if (parsed.defaults[i].begin != parsed.defaults[i].end &&
                parsed.kinds[i] == sig::Default::other)
                return true;
        return false;
    }();

    // Whether a call with `n` positional arguments (a method's instance
    // among them) binds.
    static constexpr bool takes(std::size_t n) {
        return n >= static_cast<std::size_t>(parsed.required) &&
               (parsed.rest >= 0 || n <= static_cast<std::size_t>(parsed.positional));
    }

    // The entry of the module convention: args[0] is a method's instance.
    static PyObject* call(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
        return run(module, nullptr, args, nargs, kwnames);
    }

    // The entry through which Python calls a method: the instance comes
    // apart from the other arguments and binds as the first, without a copy
    // of the argument vector; the module is `Module()`.
    template <PyObject* (*Module)()>
    static PyObject* self_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
        return run(Module(), self, args, nargs, kwnames);
    }

    // At import: reads each default that names a module value, kept by this
    // type for the process, and returns the table entry (kept as well). Its
    // text signature shows every default's value (`n_on=4`); with
    // `signature`, for a value that has no text form (a sentinel, a
    // function), the entry has none and `*signature` is the descriptor of
    // `__signature__` that reads as the `inspect.Signature` (without `self`,
    // which a class's leaves out), made at its first read.
    static PyMethodDef* bind(nb::handle module, nb::object* signature = nullptr) {
        static_assert(!IsMethod, "a method's defaults are literals");
        for (std::size_t i = 0; i < count; ++i) {
            const sig::Piece& piece = parsed.defaults[i];
            if (piece.begin == piece.end || parsed.kinds[i] != sig::Default::other) continue;
            // Read at each build of the module, as a `def` reads them; a value
            // an earlier build read stays alive (a handle to it may be out).
            module_defaults_[i] =
                module_default(module, {Text.text + piece.begin, piece.end - piece.begin})
                    .release()
                    .ptr();
        }
        std::array<PyObject*, count> defaults{};
        for (std::size_t i = 0; i < count; ++i) defaults[i] = default_at(i);
        auto* kept = new std::string(Doc.text);
        if (signature) {
            *signature = lazy_signature(module, &make_signature);
        } else {
            *kept = std::string(name) + "($module, " +
                    shown_text(params.names, params.positional, defaults) + ")\n--\n\n" + *kept;
        }
        static PyMethodDef def{};
        def = {name, as_cfunction(&call), METH_FASTCALL | METH_KEYWORDS,
               kept->empty() ? nullptr : kept->c_str()};
        return &def;
    }

    // The default of parameter `Name`, once bound; a name the text does not
    // hold does not compile.
    template <Literal Name>
    static nb::handle default_of() {
        constexpr std::size_t index = index_of(params.names, Name.text);
        return default_at(index);
    }

private:
    // Read by `bind`; null until then.
    static inline std::array<PyObject*, count> module_defaults_{};

    static nb::object make_signature() {
        constexpr bool self_first = count && std::string_view(params.names[0]) == "self";
        std::array<PyObject*, count> defaults{};
        for (std::size_t i = 0; i < count; ++i) defaults[i] = default_at(i);
        return inspect_signature(params.names, params.positional, defaults, self_first);
    }

    static PyObject* default_at(std::size_t i) {
        return parsed.kinds[i] == sig::Default::other ? module_defaults_[i]
                                                      : literal_default<Text>(i);
    }

    static PyObject* run(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
        return guarded([&]() -> nb::object {
            std::array<PyObject*, count> given = bind_interned<params>(args, nargs, kwnames, self);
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
    static decltype(auto) argument(const std::array<PyObject*, count>& given,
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
                    if (!given[slot]) {
                        PyObject* fallback = default_at(slot);
                        if (!fallback)
                            raise(PyExc_SystemError, "%s(): the default of '%s' was not read",
                                  params.qualname, params.names[slot]);
                        return nb::handle(fallback);
                    }
                }
                return nb::handle(given[slot]);
            }
        }
    }

    template <std::size_t... I>
    static nb::object invoke(PyObject* module, const std::array<PyObject*, count>& given,
                             const nb::object& rest, std::index_sequence<I...>) {
        return Body(nb::handle(module), argument<I>(given, rest)...);
    }
};

}  // namespace detail

// A module function (forms 1, 3 and 4 of the head comment):
//
//   nb::object upload(nb::handle module, nb::handle arg, nb::handle label);
//   using Upload = Signed<"_upload", "arg, label='Uploading data'", upload, "Docstring.">;
template <Literal Qualname, Literal Text, auto Body, Literal Doc = "">
struct Signed : detail::Callable<Qualname, Text, Body, Doc, false> {};

// A method (forms 2 and 3); `Text` leaves out `self`, which the body takes
// first, after the module:
//
//   nb::object upload(nb::handle module, nb::handle self, nb::handle arg, nb::handle label);
//   using Upload = Method<"DataOffloader._upload", "arg, label='Uploading data'", upload>;
template <Literal Qualname, Literal Text, auto Body, Literal Doc = "">
struct Method : detail::Callable<Qualname, detail::checked_method_text<Text>(), Body, Doc, true> {
    // `Class(text)`: a type's text signature, which `inspect` reads for the class.
    static constexpr auto class_doc_literal =
        concat<sig::owner_name<Qualname>(), "(", Text, ")\n--\n\n", Doc>;
};

// The table entry of `S`; a method receives `Module()` first.
template <class S, auto Module>
PyMethodDef entry() {
    static_assert(!S::binds_at_import,
                  "a default that names a module value is read at import: enter this callable "
                  "with bind(module)");
    if constexpr (S::is_method) {
        static_assert(std::is_same_v<decltype(Module), PyObject* (*)()>,
                      "a library with methods declares its method_module()");
        return {S::name, as_cfunction(&S::template self_method<Module>),
                METH_FASTCALL | METH_KEYWORDS, S::method_doc};
    } else {
        return {S::name, as_cfunction(&S::call), METH_FASTCALL | METH_KEYWORDS, S::function_doc};
    }
}

// The `tp_init` of a type made from a PyType_Spec, from a `Method`.
template <class S, PyObject* (*Module)()>
int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static_assert(S::is_method && !S::binds_at_import);
    PyObject* done = guarded([&] {
        ArgumentVector call(self, args, kwargs);
        return check(S::call(Module(), call.args(), call.nargs(), call.kwnames()));
    });
    return done ? (Py_DECREF(done), 0) : -1;
}

// Whether `fn` is still the function this library made from `S`.
template <class S>
bool is_own(nb::handle fn) {
    static_assert(!S::is_method, "a method is entered as a descriptor, never found as a function");
    return is_own_function(fn, &S::call);
}

// The module global of `S`'s name, read where a Python caller would read
// it, and whether it is still the function made from `S`: a call then runs
// `S`'s body directly instead of going through Python.
template <class S>
class GlobalFunction {
    static_assert(!S::is_method);

public:
    explicit GlobalFunction(nb::handle module)
        : module_(module), bound_(global(module, name<S::name_literal>())),
          own_(is_own<S>(bound_)) {}

    bool own() const { return own_; }
    const nb::object& bound() const { return bound_; }

    template <class... A>
    nb::object operator()(A... args) const {
        static_assert(S::takes(sizeof...(A)), "a call that the signature does not take");
        if (own_) return S::body(module_, args...);
        return call(bound_, args...);
    }

private:
    nb::handle module_;
    nb::object bound_;
    bool own_;
};

// `S`'s name called as a module global: GlobalFunction<S>(module)(args...).
template <class S, class... A>
nb::object call_global(nb::handle module, A... args) {
    return GlobalFunction<S>(module)(args...);
}

}  // namespace ostrel::support

// The table entries of the head comment's forms. The module a method
// receives is the library's `method_module()`, found where the entry is
// written.
#define OSTREL_DEF(body, name, text, ...)                                               \
    ostrel::support::entry<                                                             \
        ostrel::support::Signed<name, text, body __VA_OPT__(, ) __VA_ARGS__>, nullptr>()
#define OSTREL_METHOD(body, qualname, text, ...)                                        \
    ostrel::support::entry<                                                             \
        ostrel::support::Method<qualname, text, body __VA_OPT__(, ) __VA_ARGS__>,       \
        &method_module>()
#define OSTREL_SIGNED(...) ostrel::support::entry<__VA_ARGS__, &method_module>()
#define OSTREL_TP_INIT(...) \
    reinterpret_cast<void*>(&ostrel::support::tp_init<__VA_ARGS__, &method_module>)

// The values of a signature's defaults. A literal the binder makes itself
// (None, True, False, a number, a quoted string, `()`) is made at the first
// call that needs it; any other default names a module value (a setting read
// at import, a sentinel, `time.monotonic`) and is read once when the module
// is built, as a Python `def` binds its defaults. Both are kept for the
// process: the binder hands them out as borrowed references.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/globals.hpp"
#include "support/signature_parse.hpp"

namespace ostrel::support::detail {

namespace nb = nanobind;

// The literal defaults of `Text`, by parameter; null where a parameter has
// none or its default is not a literal.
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

inline bool is_dotted_name(std::string_view text) {
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_'))
        return false;
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
    return true;
}

// The value of a default's text that the binder cannot make itself: a
// dotted name through the module's globals and attributes, else a literal
// (a tuple...), made by `ast.literal_eval`.
inline nb::object module_default(nb::handle module, std::string_view text) {
    if (!is_dotted_name(text)) {
        nb::object ast = check(PyImport_ImportModule("ast"));
        return nb::getattr(ast, "literal_eval")(nb::str(text.data(), text.size()));
    }
    std::size_t dot = text.find('.');
    nb::object value = global(module, nb::str(text.data(), std::min(dot, text.size())));
    while (dot != std::string_view::npos) {
        std::size_t next = text.find('.', dot + 1);
        std::string_view part = text.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
        value = nb::getattr(value, nb::str(part.data(), part.size()));
        dot = next;
    }
    return value;
}

// The parameter text with each default shown as its value's repr, as a
// text signature shows it (`n_on=4`).
inline std::string shown_text(std::span<const char* const> names, int positional,
                              std::span<PyObject* const> defaults) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        if (static_cast<int>(i) == positional) out += "*, ";
        out += names[i];
        if (defaults[i]) (out += '=') += nb::repr(defaults[i]).c_str();
    }
    return out;
}

// inspect.Signature of the parameters from `first` on, for a default that
// has no text form.
inline nb::object inspect_signature(std::span<const char* const> names, int positional,
                                    std::span<PyObject* const> defaults, std::size_t first) {
    nb::object inspect = check(PyImport_ImportModule("inspect"));
    nb::object parameter = nb::getattr(inspect, "Parameter");
    nb::object by_position = nb::getattr(parameter, "POSITIONAL_OR_KEYWORD");
    nb::object by_keyword = nb::getattr(parameter, "KEYWORD_ONLY");
    nb::list parameters;
    for (std::size_t i = first; i < names.size(); ++i) {
        nb::dict kwargs;
        if (defaults[i]) kwargs["default"] = nb::handle(defaults[i]);
        nb::handle kind = static_cast<int>(i) < positional ? by_position : by_keyword;
        parameters.append(check(PyObject_Call(
            parameter.ptr(), nb::make_tuple(names[i], kind).ptr(), kwargs.ptr())));
    }
    return nb::getattr(inspect, "Signature")(parameters);
}

}  // namespace ostrel::support::detail

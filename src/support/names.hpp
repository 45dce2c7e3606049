// Interned attribute and global names, made once per process.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace ostrel::support {

namespace nb = nanobind;

template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// The place of `name` among `names`; a name not there is no constant
// expression, so a misspelt name does not compile.
template <std::size_t N>
constexpr std::size_t index_of(const std::array<const char*, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (std::string_view(names[i]) == name) return i;
    throw "no such name";
}

// `name<"_target">()` is the interned string "_target". The reference is
// kept for the life of the process on purpose: no destructor runs at exit,
// when daemon threads may still be using it.
template <Literal S>
nb::handle name() {
    static PyObject* const interned = [] {
        PyObject* s = PyUnicode_InternFromString(S.text);
        if (!s) throw nb::python_error();
        return s;
    }();
    return interned;
}

}  // namespace ostrel::support

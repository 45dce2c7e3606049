// Interned attribute and global names, made once per process.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>

namespace ostrel::support {

namespace nb = nanobind;

template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
};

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

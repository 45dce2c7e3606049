// A caller's value as exactly one percent-encoded URL path segment (RFC
// 3986: only the unreserved characters stay literal).
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// `str(value)` with every byte of its UTF-8 form other than letters, digits
// and "-._~" written as %XX. Raises ValueError, naming the parameter `what`,
// for "", "." and "..": after dot-segment removal they would address another
// resource with the caller's credentials.
inline nb::object path_segment(nb::handle value, const char* what) {
    nb::object text = check(PyObject_Str(value.ptr()));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // lone surrogates raise
    if (!utf8) throw nb::python_error();
    std::string_view bytes(utf8, static_cast<std::size_t>(size));
    if (bytes.empty() || bytes == "." || bytes == "..")
        raise(PyExc_ValueError,
              "%s must not be empty, '.' or '..', which would address another resource; got %R",
              what, text.ptr());

    auto unreserved = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    };
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return check(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace ostrel::support

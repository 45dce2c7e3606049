// Percent-encoding of one path segment (RFC 3986: only the unreserved
// characters stay literal).

#include "support/prelude.hpp"
#include "path_segment.hpp"

#include <string>
#include <string_view>

#include "support/errors.hpp"

namespace ostrel::pool {

using support::raise;

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale as isalnum would.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

nb::object path_segment(nb::handle value, const char* what) {
    nb::object text = check(PyObject_Str(value.ptr()));
    Py_ssize_t size = 0;
    // The buffer belongs to `text`, which has to outlive the view made from it.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // lone surrogates raise
    if (!utf8) throw nb::python_error();
    std::string_view bytes(utf8, static_cast<std::size_t>(size));
    // Checked before encoding, since dots are unreserved and would pass through unchanged.
    if (bytes.empty() || bytes == "." || bytes == "..")
        raise(PyExc_ValueError,
              "%s must not be empty, '.' or '..', which would address another resource; got %R",
              what, text.ptr());

    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // At worst each byte becomes three characters.
    out.reserve(bytes.size() * 3);
    // Unsigned, so that bytes above 0x7F give valid table indexes: "é" is C3 A9 in UTF-8 and
    // becomes %C3%A9.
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

}  // namespace ostrel::pool

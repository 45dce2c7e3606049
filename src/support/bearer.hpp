// The API key on its way into the "Authorization" header.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// A key goes out as printable ASCII that does not end in white space, or
// not at all. httpx rejects other header values with errors that carry the
// value (a line break or a final space in h11's message, a character beyond
// ASCII in a UnicodeEncodeError's args and object), and callers log those:
// `header_value` ("Bearer " and the key's text) is refused here, with a
// ValueError that does not show it.
inline void check_sendable(nb::handle header_value) {
    PyObject* text = header_value.ptr();
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    bool bad = size == 0;
    for (Py_ssize_t i = 0; i < size && !bad; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bad = c < 0x20 || c > 0x7e;
    }
    if (!bad) bad = PyUnicode_READ(kind, data, size - 1) == ' ';
    if (bad)
        raise(PyExc_ValueError,
              "The API key cannot be sent in an HTTP header: it holds a character other than "
              "printable ASCII or ends in white space (the key is not shown).");
}

// "Bearer " followed by str(key), checked as above.
inline nb::object bearer_value(nb::handle key) {
    nb::object text = check(PyObject_Str(key.ptr()));
    nb::object value = check(PyUnicode_FromFormat("Bearer %U", text.ptr()));
    check_sendable(value);
    return value;
}

}  // namespace ostrel::support

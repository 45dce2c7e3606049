// The API key out of a text made from a service's answer or an error.
//
// A service may echo the key it was sent (a 401's "invalid key <key>"), and
// the text that shows it may have escaped it on the way. A key goes out as
// printable ASCII (support/bearer.hpp), which a reply's raw JSON writes as
// it is but for `"` and `\`, with a backslash (`/` too, for some encoders),
// or as \uXXXX, which JSON allows for any character and some encoders use
// for `<`, `>` and `&`; the text of a mapping, a list or a bytes value shows
// its strings as repr() does, `'` escaped or not as the quotes of the whole
// string chose. Each character of the key may stand in any of these forms,
// the others' in theirs: one pattern matches the key in every mix of them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdio>
#include <string>

#include "support/errors.hpp"
#include "support/names.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// The pattern of `key_text` (a str) for Python's `re`: per character, the
// alternatives it can stand as, each escaped for the pattern.
inline nb::object masked_key_pattern(nb::handle key_text) {
    nb::object re = check(PyImport_ImportModule("re"));
    nb::object json = check(PyImport_ImportModule("json"));
    nb::object escape = nb::getattr(re, "escape"), dumps = nb::getattr(json, "dumps");
    nb::object inner = nb::slice(1, -1, 1);
    nb::object bar = nb::str("|"), pattern = nb::str("");
    Py_ssize_t length = PyUnicode_GET_LENGTH(key_text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(key_text.ptr(), i);
        nb::object character = check(PyUnicode_FromOrdinal(static_cast<int>(c)));
        nb::dict forms;  // ordered, without repeats
        forms[character] = nb::none();
        forms[check(PyObject_Repr(character.ptr()))[inner]] = nb::none();
        forms[dumps(character)[inner]] = nb::none();
        if (c == '\'' || c == '"' || c == '/')
            forms[check(PyUnicode_FromFormat("\\%c", static_cast<int>(c)))] = nb::none();
        if (c <= 0xFFFF) {
            for (const char* digits : {"\\u%04x", "\\u%04X"}) {
                char code[8];
                std::snprintf(code, sizeof code, digits, static_cast<unsigned>(c));
                forms[nb::str(code)] = nb::none();
            }
        }
        nb::list escaped;
        for (auto [form, unused] : forms) escaped.append(escape(form));
        nb::object group = check(PyUnicode_FromFormat(
            "(?:%U)", check(PyUnicode_Join(bar.ptr(), escaped.ptr())).ptr()));
        pattern = check(PyUnicode_Concat(pattern.ptr(), group.ptr()));
    }
    return pattern;
}

// `text` (a str) with every showing of `key` replaced by "[redacted]";
// `text` itself when `key` is None or its str() is empty.
inline nb::object masked_key(nb::handle text, nb::handle key) {
    if (key.is_none()) return nb::borrow(text);
    nb::object key_text = check(PyObject_Str(key.ptr()));
    if (PyUnicode_GET_LENGTH(key_text.ptr()) == 0) return nb::borrow(text);
    nb::object re = check(PyImport_ImportModule("re"));
    return nb::getattr(re, "sub")(masked_key_pattern(key_text), "[redacted]", text);
}

}  // namespace ostrel::support

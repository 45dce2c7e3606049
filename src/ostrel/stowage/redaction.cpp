// What the module logs of an error or a reply goes through here. Presigned
// URLs carry their signature in the query string, and the HTTP library names
// the URL in its error texts: every URL's query is cut. The API key never
// goes into a request header unchecked (support/bearer.hpp), yet a reply or
// an error may echo it: its text, as is and escaped as repr() escapes it
// (the form a bytes value in an error message shows), is replaced.

#include "prelude.hpp"

namespace ostrel::stowage {

nb::object redacted(nb::handle self, nb::handle error) {
    nb::object text = check(PyObject_Str(error.ptr()));
    nb::object re = import("re");
    text = nb::getattr(re, "sub")(R"((\w+://[^\s'"?#]*)\?[^\s'"#]*)", R"(\1)", text);
    nb::object key = support::optional_attr(self, name<"api_key">());
    if (!key.is_valid() || key.is_none()) return text;
    nb::object key_text = check(PyObject_Str(key.ptr()));
    if (PyUnicode_GET_LENGTH(key_text.ptr()) == 0) return text;
    nb::object mask = nb::str("[redacted]");
    nb::object quoted = check(PyObject_Repr(key_text.ptr()));
    nb::object escaped = quoted[nb::slice(1, -1, 1)];
    for (nb::handle form : {nb::handle(key_text), nb::handle(escaped)})
        text = check(PyUnicode_Replace(text.ptr(), form.ptr(), mask.ptr(), -1));
    return text;
}

}  // namespace ostrel::stowage

// What the module logs of an error or a reply goes through here. Presigned
// URLs carry their signature in the query string, and the HTTP library names
// the URL in its error texts: every URL's query is cut. The API key never
// goes into a request header unchecked (support/bearer.hpp), yet a reply or
// an error may echo it: it is masked in every form a text can show it in
// (support/masked_key.hpp).

#include "prelude.hpp"

#include "support/masked_key.hpp"

namespace ostrel::stowage {

nb::object redacted(nb::handle self, nb::handle error) {
    nb::object text = check(PyObject_Str(error.ptr()));
    nb::object re = import("re");
    text = nb::getattr(re, "sub")(R"((\w+://[^\s'"?#]*)\?[^\s'"#]*)", R"(\1)", text);
    nb::object key = support::optional_attr(self, name<"api_key">());
    if (!key.is_valid()) return text;
    return support::masked_key(text, key);
}

}  // namespace ostrel::stowage

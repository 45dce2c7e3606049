// Presigned URLs carry their signature in the query string; the HTTP
// library names the URL in its error texts. Log lines get the text with
// every URL's query cut.

#include "prelude.hpp"

namespace ostrel::stowage {

nb::object without_queries(nb::handle error) {
    nb::object text = check(PyObject_Str(error.ptr()));
    nb::object re = import("re");
    return nb::getattr(re, "sub")(R"((\w+://[^\s'"?#]*)\?[^\s'"#]*)", R"(\1)", text);
}

}  // namespace ostrel::stowage

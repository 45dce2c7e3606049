// Between the serve loop and the user's handler: `_call_handler` calls it
// with the prompt and the history, or with the prompt alone, and
// `_iter_response` makes its result a lazy sequence of text chunks.

#include "prelude.hpp"
#include "chunks.hpp"
#include "serve.hpp"

namespace ostrel::serve {

namespace {

nb::object call_handler(nb::handle, nb::handle handler, nb::handle prompt, nb::handle history) {
    try {
        return handler(prompt, history);
    } catch (nb::python_error& e) {
        // Whatever raised the TypeError, the handler gets one more try
        // with the prompt alone; its failure then carries the first one.
        if (!e.matches(PyExc_TypeError)) throw;
        support::Handling handling(e.value());
        return handler(prompt);
    }
}

nb::object iter_response(nb::handle, nb::handle response) { return new_chunks(response); }

}  // namespace

PyMethodDef response_functions[] = {
    OSTREL_DEF(call_handler, "_call_handler", "handler, prompt, history"),
    OSTREL_DEF(iter_response, "_iter_response", "response"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::serve

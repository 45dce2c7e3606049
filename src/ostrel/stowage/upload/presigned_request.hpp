// Requests to presigned URLs, whose query is a credential that the HTTP
// library would log with the URL: each is sent with the module's
// `_presigned_requests()` variable set on the sending thread, so that the
// filter resolving_wrapper.py defines (the wrappers' downloads use the same
// one) cuts the query from every record of it, at every level; requests on
// other threads, the program's own among them, log as before.
#pragma once

#include "prelude.hpp"

#include <type_traits>

namespace ostrel::stowage {

// `send()`, marked as a request to a presigned URL while it runs.
template <class Send>
std::invoke_result_t<Send&> presigned_request(nb::handle module, Send&& send) {
    nb::object marked = support::call(global(module, name<"_presigned_requests">()));
    if (!PyContextVar_CheckExact(marked.ptr()))
        support::raise(PyExc_TypeError, "_presigned_requests() must return a ContextVar, not %.200s",
                       Py_TYPE(marked.ptr())->tp_name);
    nb::object token = check(PyContextVar_Set(marked.ptr(), Py_True));
    return support::finally(
        send, [&] { check(PyContextVar_Reset(marked.ptr(), token.ptr())); });
}

}  // namespace ostrel::stowage

// Endpoint functions of the common shape: GET or DELETE of a fixed path,
// or of a path ending in the caller's value as one segment, with the
// organisation parameter, no body and 30 seconds by default.
#pragma once

#include "request_frame.hpp"
#include "support/functions.hpp"
#include "support/names.hpp"

namespace ostrel::pool {

// `fn(*, org_id=None, api_key=None, api_url=None, timeout=30.0)`
template <support::Literal Qualname, support::Literal Method, support::Literal Path>
PyObject* collection_endpoint(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static constexpr support::Params<4> params{
        Qualname.text, {"org_id", "api_key", "api_url", "timeout"}, 0, 0};
    return support::call_with(params, args, nargs, kwnames, [&](
        PyObject* org_id, PyObject* api_key, PyObject* api_url, PyObject* timeout) {
        return plain_request(module, support::name<Method>(), Path.text, nullptr, nullptr,
                             org_id, api_key, api_url, timeout);
    });
}

// `fn(<Param>, *, org_id=None, api_key=None, api_url=None, timeout=30.0)`
template <support::Literal Qualname, support::Literal Method, support::Literal Path,
          support::Literal Param>
PyObject* item_endpoint(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    static constexpr support::Params<5> params{
        Qualname.text, {Param.text, "org_id", "api_key", "api_url", "timeout"}, 1, 1};
    return support::call_with(params, args, nargs, kwnames, [&](
        PyObject* value, PyObject* org_id, PyObject* api_key, PyObject* api_url,
        PyObject* timeout) {
        return plain_request(module, support::name<Method>(), Path.text, value, Param.text,
                             org_id, api_key, api_url, timeout);
    });
}

}  // namespace ostrel::pool

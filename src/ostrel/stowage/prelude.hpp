// What every part of `ostrel.stowage` uses: the shared helpers, and the
// few steps each upload, download and flush repeats.
#pragma once

#include <initializer_list>
#include <utility>

#include "support/prelude.hpp"
#include "module_state.hpp"

namespace ostrel::stowage {

// The parameters of the three upload paths after `self`, as OSTREL_SELF_DEF
// takes them.
#define OSTREL_UPLOAD_PATH_SIGNATURE ", serialized, size, upload_timeout, progress"

// callable(*args) and obj.<method>(*args), each argument cast as nanobind
// casts it.
template <class... Args>
nb::object py_call(nb::handle callable, Args&&... args) {
    return support::call(callable, nb::cast(std::forward<Args>(args))...);
}
template <class Name, class... Args>
nb::object py_method(nb::handle obj, Name&& method, Args&&... args) {
    return py_call(nb::getattr(obj, std::forward<Name>(method)), std::forward<Args>(args)...);
}

// `logger.<level>(format, *args)` through the module's `logger`, looked up
// at each use; the record keeps the raw arguments for lazy formatting.
template <class... Args>
void log(nb::handle module, nb::handle level, const char* format, Args&&... args) {
    nb::object logger = global(module, name<"logger">());
    support::apply(nb::getattr(logger, level),
                  nb::make_tuple(format, std::forward<Args>(args)...));
}

// `import name` where it is used, so that a program without it fails there.
inline nb::object import(const char* module_name) {
    return check(PyImport_ImportModule(module_name));
}
inline nb::object import_httpx() { return import("httpx"); }

// threading.Lock(), through the module's `threading` global.
inline nb::object new_lock(nb::handle module) {
    return nb::getattr(global(module, name<"threading">()), "Lock")();
}

// memoryview(data).toreadonly(): what an upload sends cannot be written
// through its view.
inline nb::object read_only_view(nb::handle data) {
    nb::object view = check(PyMemoryView_FromObject(data.ptr()));
    return support::call_method(view, name<"toreadonly">());
}

// {"Authorization": "Bearer " + str(api_key)}
inline nb::dict bearer(nb::handle api_key) {
    nb::dict headers;
    nb::object text = check(PyObject_Str(api_key.ptr()));
    headers["Authorization"] = check(PyUnicode_FromFormat("Bearer %U", text.ptr()));
    return headers;
}

// str(api_url) + path: no separator added or removed.
inline nb::object data_url(nb::handle api_url, const char* path) {
    nb::object text = check(PyObject_Str(api_url.ptr()));
    return check(PyUnicode_FromFormat("%U%s", text.ptr(), path));
}

// The text of an error for a log line that names a URL, with every query
// string cut: a presigned URL's query is a credential.
nb::object without_queries(nb::handle error);  // redaction.cpp

// The headers of a payload body: "Content-Type" and "Content-Length".
inline nb::dict payload_headers(Py_ssize_t size) {
    nb::dict headers;
    headers["Content-Type"] = "application/octet-stream";
    headers["Content-Length"] = check(PyUnicode_FromFormat("%zd", size));
    return headers;
}

// Keyword arguments of a request: `kwargs({{"timeout", t}, ...})`.
inline nb::dict kwargs(std::initializer_list<std::pair<const char*, nb::handle>> items) {
    nb::dict out;
    for (const auto& [key, value] : items) out[key] = value;
    return out;
}

// The decoded reply of an upload path's start request, which `send` makes,
// or null when the path gives way: the request failed (the debug line
// `failed`, with the error) or the status is not 200 (the debug line
// `refused`, with the status, unless it is 404). A reply of 200 that is not
// JSON raises.
template <class Send>
nb::object start_reply(nb::handle module, Send&& send, const char* failed, const char* refused) {
    nb::object reply = support::on_exception(send, [&](nb::python_error& e) {
        log(module, name<"debug">(), failed, without_queries(e.value()));
        return nb::object();
    });
    if (!reply.is_valid()) return reply;
    nb::object status = nb::getattr(reply, "status_code");
    if (status.equal(nb::int_(404))) return nb::object();
    if (!status.equal(nb::int_(200))) {
        log(module, name<"debug">(), refused, status);
        return nb::object();
    }
    return py_method(reply, name<"json">());
}

}  // namespace ostrel::stowage

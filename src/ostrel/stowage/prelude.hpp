// What every part of `ostrel.stowage` uses: the shared helpers, and the
// few steps each upload, download and flush repeats.
#pragma once

#include <array>
#include <initializer_list>
#include <utility>

#include "support/prelude.hpp"
#include "support/bearer.hpp"
#include "support/tls_context.hpp"
#include "module_state.hpp"

namespace ostrel::stowage {

// The parameters of the three upload paths after `self`, as OSTREL_METHOD
// takes them.
#define OSTREL_UPLOAD_PATH_SIGNATURE "serialized, size, upload_timeout, progress"

// The time-out of every request to the service's API, in seconds; payload
// transfers have time-outs of their own, from their size.
inline nb::object service_timeout() { return nb::float_(60.0); }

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

// {"Authorization": "Bearer " + str(api_key)}. A key that cannot go into
// a header raises ValueError without being shown: the offloader refuses
// such a key when it is set, and this catches one put past it.
inline nb::dict bearer(nb::handle api_key) {
    nb::dict headers;
    headers["Authorization"] = support::bearer_value(api_key);
    return headers;
}

// str(api_url) + path: no separator added or removed.
inline nb::object data_url(nb::handle api_url, const char* path) {
    nb::object text = check(PyObject_Str(api_url.ptr()));
    return check(PyUnicode_FromFormat("%U%s", text.ptr(), path));
}

// str(error) (or of a reply's text) for a log line: every URL's query cut,
// as a presigned URL's query is a credential, and the API key of `self`
// replaced wherever the text shows it.
nb::object redacted(nb::handle self, nb::handle error);  // redaction.cpp

// The DELETE of one data key, as flush_keys() sends it (bearer header,
// 10 s), every `Exception` ignored; the offloader's bookkeeping is left
// alone.
void delete_data_key(nb::handle module, nb::handle self, nb::handle key);  // flush.cpp

// The digest under which the offloader's upload cache holds `key`, or
// None: the resolving wrapper checks each download against it, and a key
// held for one content names no other (offloader.cpp).
nb::object cached_digest(nb::handle self, nb::handle key);

// obj.close() (a client's, a progress object's), its `Exception`s ignored.
inline void close_quietly(nb::handle obj) {
    support::ignoring_exceptions([&] { support::call_method(obj, name<"close">()); });
}

// The headers of a payload body: "Content-Type" and "Content-Length".
inline nb::dict payload_headers(Py_ssize_t size) {
    nb::dict headers;
    headers["Content-Type"] = "application/octet-stream";
    headers["Content-Length"] = check(PyUnicode_FromFormat("%zd", size));
    return headers;
}

// Keyword arguments: `kwargs({{"timeout", t}, ...})`.
inline nb::dict kwargs(std::initializer_list<std::pair<const char*, nb::handle>> items) {
    nb::dict out;
    for (const auto& [key, value] : items) out[key] = value;
    return out;
}

// Keyword arguments of a request through `httpx`, with `verify` the
// module's one TLS context when httpx makes one (support/tls_context.hpp).
inline nb::dict request_kwargs(nb::handle httpx,
                               std::initializer_list<std::pair<const char*, nb::handle>> items) {
    nb::dict out = kwargs(items);
    nb::object tls = support::shared_tls_context(module_state.module, httpx);
    if (tls.is_valid()) out["verify"] = tls;
    return out;
}

// An upload path's start: POST api_url + `path` with the bearer header,
// which it leaves in `auth`, no body, 60 s. It gives the reply's members
// "data_key" and `second`, or invalid objects when the path gives way:
// building or sending the request failed (the debug line `failed`, with the
// error), the status is not 200 (the debug line `refused`, with the status,
// unless it is 404), or either member is missing or false. A reply of 200
// that is not a JSON object raises.
inline std::array<nb::object, 2> start_upload(nb::handle module, nb::handle self,
                                              nb::handle httpx, const char* path,
                                              nb::handle second, nb::dict& auth,
                                              const char* failed, const char* refused) {
    nb::object reply = support::on_exception(
        [&] {
            auth = bearer(nb::getattr(self, "api_key"));
            return support::apply(
                nb::getattr(httpx, "post"),
                nb::make_tuple(data_url(nb::getattr(self, "api_url"), path)),
                request_kwargs(httpx, {{"headers", auth}, {"timeout", service_timeout()}}));
        },
        [&](nb::python_error& e) {
            log(module, name<"debug">(), failed, redacted(self, e.value()));
            return nb::object();
        });
    if (!reply.is_valid()) return {};
    nb::object status = nb::getattr(reply, "status_code");
    if (status.equal(nb::int_(404))) return {};
    if (!status.equal(nb::int_(200))) {
        log(module, name<"debug">(), refused, status);
        return {};
    }
    nb::object body = py_method(reply, name<"json">());
    nb::object data_key = support::get_or_none(body, name<"data_key">());
    nb::object other = support::get_or_none(body, second);
    if (!truthy(data_key) || !truthy(other)) return {};
    return {data_key, other};
}

}  // namespace ostrel::stowage

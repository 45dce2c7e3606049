// `_upload_legacy`: the payload posted to the service itself, the last of
// the upload paths. With a progress object the body is streamed through
// `_stream_bytes`, which reports each chunk as it goes out. A key whose
// bytes are not those hashed (sent_check.hpp) is deleted, not returned; so
// is one whose answer contradicts the size sent (confirmation.hpp), unless
// this offloader holds that key for an earlier upload.

#include "prelude.hpp"
#include "upload/byte_stream.hpp"
#include "upload/confirmation.hpp"
#include "parts.hpp"
#include "upload/pickled_payload.hpp"
#include "upload/sent_check.hpp"

#include "support/signature.hpp"

namespace ostrel::stowage {

namespace {

// The progress callback: (sent, _total) -> progress.update(sent).
nb::object report_sent(nb::handle progress, nb::handle sent, nb::handle) {
    return py_method(progress, name<"update">(), sent);
}

PyMethodDef report_def = OSTREL_DEF(report_sent, "_on_progress", "sent, _total");

nb::object upload_legacy(nb::handle module, nb::handle self, nb::handle serialized,
                         nb::handle size, nb::handle upload_timeout, nb::handle progress) {
    nb::object httpx = import_httpx();
    nb::object length_text = check(PyObject_Str(size.ptr()));
    nb::dict headers = bearer(nb::getattr(self, "api_key"));
    headers["Content-Type"] = "application/octet-stream";
    headers["Content-Length"] = length_text;

    nb::object body;
    bool joined = false;
    if (progress.is_none()) {
        // Sliced, not whole: the same bytes on the wire at wire speed.
        body = put_body(serialized);
    } else {
        nb::object callback = check(PyCFunction_New(&report_def, progress.ptr()));
        support::GlobalFunction<StreamBytes> stream(module);
        // A stream a program put in place of the module's own gets bytes,
        // joined and checked here: they are what it sends.
        joined = !stream.own();
        nb::object data = joined ? as_bytes(serialized) : nb::borrow(serialized);
        if (is_torn(serialized)) return nb::none();
        body = support::apply(stream.bound(), nb::make_tuple(data),
                              kwargs({{"on_progress", callback}}));
    }
    nb::object reply = support::apply(
        nb::getattr(httpx, "post"),
        nb::make_tuple(data_url(nb::getattr(self, "api_url"), "/v1/data/upload")),
        request_kwargs(httpx,
                       {{"content", body}, {"headers", headers}, {"timeout", upload_timeout}}));

    nb::object status = nb::getattr(reply, "status_code");
    if (!status.equal(nb::int_(200))) {
        // A reply may echo the request, key included: cut after redaction.
        nb::object text = redacted(self, nb::getattr(reply, "text"));
        log(module, name<"warning">(), "Data upload failed: %d %s", status,
            text[nb::slice(nb::none(), nb::int_(200), nb::none())]);
        return nb::none();
    }
    nb::object answer = py_method(reply, name<"json">());
    nb::object data_key = support::get_or_none(answer, name<"data_key">());
    if (!truthy(data_key)) return data_key;
    if (contradicts(answer, data_key, size)) {
        nb::object text = redacted(self, nb::getattr(reply, "text"));
        log(module, name<"warning">(), "Data upload contradicted: %s bytes sent, answered %s",
            size, text[nb::slice(nb::none(), nb::int_(200), nb::none())]);
        if (cached_digest(self, data_key).is_none()) delete_data_key(module, self, data_key);
        return nb::none();
    }
    if (!joined && !stored_as_hashed(module, self, serialized, sent_crc(body), data_key))
        return nb::none();
    return data_key;
}

}  // namespace

PyMethodDef legacy_methods[] = {
    OSTREL_METHOD(upload_legacy, "DataOffloader._upload_legacy",
                  OSTREL_UPLOAD_PATH_SIGNATURE),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::stowage

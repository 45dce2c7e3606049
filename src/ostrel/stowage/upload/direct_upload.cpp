// `_upload_direct_to_r2`: one presigned PUT of the whole payload, between a
// start request that reserves the data key and the completion notice that
// makes the service keep it. One attempt; every failure with a way forward
// gives None, and the caller tries the legacy upload. A PUT that sent other
// bytes than those hashed (sent_check.hpp) is not completed. The notice is
// best effort: one that fails to arrive or is refused leaves the key
// returned, and a store that then cannot serve it is found where the key is
// used (confirmation.hpp); only an answer that contradicts the key or size
// leaves the key deleted.

#include "prelude.hpp"
#include "upload/byte_stream.hpp"
#include "upload/confirmation.hpp"
#include "upload/presigned_request.hpp"
#include "upload/sent_check.hpp"
#include "parts.hpp"

#include "support/signature.hpp"

namespace ostrel::stowage {

namespace {

nb::object upload_direct(nb::handle module, nb::handle self, nb::handle serialized,
                         nb::handle size, nb::handle upload_timeout, nb::handle progress) {
    nb::object httpx = import_httpx();
    nb::dict auth;
    auto [data_key, put_url] =
        start_upload(module, self, httpx, "/v1/data/upload-init", name<"put_url">(), auth,
                     "upload-init request failed (%s); using legacy path",
                     "upload-init returned %d; using legacy path");
    if (!data_key.is_valid()) return nb::none();

    nb::object body;
    bool stored = support::on_exception(
        [&] {
            Py_ssize_t length = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
            if (length == -1 && PyErr_Occurred()) throw nb::python_error();
            body = put_body(serialized);
            nb::object answer = presigned_request(module, [&] {
                return support::apply(
                    nb::getattr(httpx, "put"), nb::make_tuple(put_url),
                    request_kwargs(httpx, {{"content", body},
                                           {"headers", payload_headers(length)},
                                           {"timeout", upload_timeout}}));
            });
            py_method(answer, name<"raise_for_status">());
            return true;
        },
        [&](nb::python_error& e) {
            log(module, name<"debug">(), "direct-to-R2 PUT failed (%s); falling back to legacy",
                redacted(self, e.value()));
            return false;
        });
    if (!stored) return nb::none();
    // Not completed, and deleted: the store must not keep bytes other than
    // those the content hash names.
    if (!stored_as_hashed(module, self, serialized, sent_crc(body), data_key)) return nb::none();

    if (!progress.is_none())
        support::ignoring_exceptions([&] { py_method(progress, name<"update">(), size); });
    nb::object reply = support::on_exception(
        [&] {
            nb::dict notice;
            notice["data_key"] = data_key;
            notice["size"] = size;
            nb::object answer = support::apply(
                nb::getattr(httpx, "post"),
                nb::make_tuple(data_url(nb::getattr(self, "api_url"), "/v1/data/upload-complete")),
                request_kwargs(httpx, {{"headers", auth}, {"json", notice},
                                       {"timeout", service_timeout()}}));
            py_method(answer, name<"raise_for_status">());
            return answer;
        },
        [] { return nb::object(); });
    bool agreed = !reply.is_valid() || support::on_exception(
        [&] {
            check_answer(reply, data_key, size);
            return true;
        },
        [&](nb::python_error& e) {
            log(module, name<"debug">(), "upload-complete failed (%s); falling back to legacy",
                redacted(self, e.value()));
            return false;
        });
    // The service says it kept something else: the key is ours, so it goes
    // rather than stay behind unlisted.
    if (!agreed) {
        delete_data_key(module, self, data_key);
        return nb::none();
    }
    return data_key;
}

}  // namespace

PyMethodDef direct_methods[] = {
    OSTREL_METHOD(upload_direct, "DataOffloader._upload_direct_to_r2",
                  OSTREL_UPLOAD_PATH_SIGNATURE),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::stowage

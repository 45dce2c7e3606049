// `_put_part`: each attempt sends the part in 1 MiB copies cut from the
// payload's pieces and hashed (MD5) in the same pass without the GIL
// (byte_stream.cpp), so parts hash in parallel on several cores, overlapped
// with sending, and the digest is that of the bytes that went out.
// Transient failures (408, 429, 5xx, transport errors and time-outs, and a
// RuntimeError such as an ETag that is not the part's MD5) are retried after
// a fixed pause; anything else, or the last attempt's failure, is raised, as
// is any failure once the upload was given up.

#include "prelude.hpp"
#include "upload/byte_stream.hpp"
#include "upload/crc32c.hpp"
#include "upload/part_upload.hpp"
#include "upload/presigned_request.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "support/py_lock.hpp"
#include "support/signature.hpp"

namespace ostrel::stowage {

namespace {

constexpr const char* kCapsule = "ostrel.stowage.PartPlan";

PartPlan& plan_of(PyObject* capsule) {
    return *static_cast<PartPlan*>(PyCapsule_GetPointer(capsule, kCapsule));
}

void drop_plan(PyObject* capsule) { delete &plan_of(capsule); }

// The error's response status, or -1.
long status_of(nb::handle error) {
    nb::object response = support::optional_attr(error, name<"response">());
    if (!response.is_valid()) return -1;
    nb::object status = support::optional_attr(response, name<"status_code">());
    if (!status.is_valid() || !PyLong_Check(status.ptr())) return -1;
    long value = PyLong_AsLong(status.ptr());
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return value;
}

bool transient(nb::handle httpx, nb::handle error) {
    long status = status_of(error);
    if (status == 408 || status == 429 || (status >= 500 && status < 600)) return true;
    for (const char* kind : {"TransportError", "TimeoutException"})
        if (support::instance_of(error, nb::getattr(httpx, kind))) return true;
    return support::instance_of(error, PyExc_RuntimeError);
}

// min(0.5 * 2**attempt, 30.0) * (0.5 + 0.5 * (attempt % 2)): 0.25, 1, 1, 4, 4, 16, 15, 30, ...
double pause_after(long attempt) {
    return std::min(0.5 * std::ldexp(1.0, static_cast<int>(std::min(attempt, 64L))), 30.0) *
           (0.5 + 0.5 * static_cast<double>(attempt % 2));
}

// Sends part `number` (`pn` as the caller gave it) once; its ETag, checked
// when it can be. The store keeps the part's last stored attempt,
// so that attempt's sent bytes count.
nb::object attempt(PartPlan& plan, nb::handle pn, Py_ssize_t number, nb::handle url,
                   Py_ssize_t length, nb::handle headers) {
    std::optional<std::uint32_t>& sent = plan.sent[static_cast<std::size_t>(number - 1)];
    sent.reset();
    Py_ssize_t offset = (number - 1) * plan.part_size;
    nb::object body = part_body(plan.payload, plan.bytes.slice(offset, length));
    nb::object reply = presigned_request(plan.module, [&] {
        return support::apply(nb::getattr(plan.transfer, "put"), nb::make_tuple(url),
                              kwargs({{"content", body}, {"headers", headers}}));
    });
    py_method(reply, name<"raise_for_status">());
    nb::object header = py_method(nb::getattr(reply, "headers"), "get", "ETag");
    nb::object etag = truthy(header) ? header : nb::str("");
    etag = nb::getattr(etag, "strip")("\"");
    if (is_hex_md5(etag)) {
        nb::object lower = support::call_method(etag, name<"lower">());
        nb::object expected = part_md5(body);
        if (!lower.equal(expected))
            support::raise(PyExc_RuntimeError, "part %S ETag %U != md5 %U", pn.ptr(), etag.ptr(),
                           expected.ptr());
    } else if (truthy(etag)) {
        bool first;
        {
            support::LockGuard hold(plan.lock);
            first = !plan.warned_nonhex;
            plan.warned_nonhex = true;
        }
        if (first)
            log(plan.module, name<"warning">(),
                "part %d ETag %r is not a verifiable 32-hex MD5; integrity check skipped "
                "(further such parts this upload not logged)",
                pn, etag);
    }
    sent = sent_crc(body);
    return etag;
}

nb::object put_part(nb::handle capsule, nb::handle pn, nb::handle url) {
    PartPlan& plan = plan_of(capsule.ptr());
    nb::object retries = global(plan.module, name<"_DATA_UPLOAD_MAX_RETRIES">());
    long attempts = PyLong_AsLong(retries.ptr());
    if (attempts == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        attempts = support::truthy(check(PyObject_RichCompare(
                       retries.ptr(), nb::int_(0).ptr(), Py_GT)))
                       ? LONG_MAX : 0;
    }
    // No attempt, no part: at least one is made whatever the setting.
    attempts = std::max(attempts, 1L);

    Py_ssize_t number = PyNumber_AsSsize_t(pn.ptr(), PyExc_OverflowError);
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t length = part_length(plan, number);
    nb::dict headers = payload_headers(length);
    nb::object httpx = import_httpx();

    for (long tried = 0;; ++tried) {
        nb::object etag = support::on_exception(
            [&] { return attempt(plan, pn, number, url, length, headers); },
            [&](nb::python_error& e) {
                if (!transient(httpx, e.value()) || tried >= attempts - 1 || plan.given_up)
                    throw;  // the same error, as a bare `raise`
                support::apply(nb::getattr(import("time"), "sleep"),
                               nb::make_tuple(pause_after(tried)));
                if (plan.given_up) throw;
                return nb::object();
            });
        if (etag.is_valid()) return nb::make_tuple(pn, etag);
    }
}

PyMethodDef put_part_def = OSTREL_DEF(put_part, "_put_part", "pn, url");

}  // namespace

Py_ssize_t part_length(const PartPlan& plan, Py_ssize_t pn) {
    if (pn < 1 || pn > plan.parts())
        support::raise(PyExc_ValueError, "part %zd lies outside the payload", pn);
    return std::min(plan.part_size, plan.size - (pn - 1) * plan.part_size);
}

std::optional<std::uint32_t> parts_sent_crc(const PartPlan& plan) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < plan.sent.size(); ++i) {
        if (!plan.sent[i]) return std::nullopt;
        Py_ssize_t length = part_length(plan, static_cast<Py_ssize_t>(i) + 1);
        crc = crc32c_combine(crc, *plan.sent[i], static_cast<std::uint64_t>(length));
    }
    return crc;
}

bool is_hex_md5(nb::handle etag) {
    if (!PyUnicode_Check(etag.ptr()) || PyUnicode_GET_LENGTH(etag.ptr()) != 32) return false;
    nb::object lower = support::call_method(etag, name<"lower">());
    for (Py_ssize_t i = 0; i < 32; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(lower.ptr(), i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

nb::object make_put_part(PartPlan init, PartPlan*& plan) {
    auto* owned = new PartPlan(std::move(init));
    PyObject* capsule = PyCapsule_New(owned, kCapsule, drop_plan);
    if (!capsule) {
        delete owned;
        throw nb::python_error();
    }
    nb::object holder = nb::steal(capsule);
    plan = owned;
    return check(PyCFunction_New(&put_part_def, capsule));
}

}  // namespace ostrel::stowage

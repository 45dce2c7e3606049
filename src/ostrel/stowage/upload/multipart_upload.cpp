// `_upload_multipart_to_r2` and `_abort_multipart`: the payload as numbered
// parts. The service starts the upload and presigns URLs in batches of 100;
// `max_inflight` worker threads send the parts (part_upload.cpp,
// part_workers.cpp) while this thread submits, reaps finished parts in the
// order they finish and reports progress; the service then joins the parts.
//
// What can be known without the service (the plan, the payload's size) is
// checked before the upload is started. Once started, it completes or is
// aborted: a failure aborts it and gives None, so the caller falls back,
// and so do parts that sent other bytes than those hashed
// (sent_check.hpp), after which the caller uploads anew instead, and a
// completion whose answer contradicts the key or size (confirmation.hpp),
// whose key is then deleted as well; an interrupt
// (anything but an `Exception`, or the program's alarm) gives it up without
// waiting for the parts in flight, aborts it with a short time-out and goes
// on.

#include "prelude.hpp"
#include "upload/confirmation.hpp"
#include "upload/part_upload.hpp"
#include "upload/part_workers.hpp"
#include "parts.hpp"
#include "upload/pickled_payload.hpp"
#include "upload/sent_check.hpp"

#include <algorithm>

#include "support/numbers.hpp"
#include "support/signature.hpp"

namespace ostrel::stowage {

namespace {

constexpr long long kMiB = 1048576;
constexpr long long kLargestPart = 5120 * kMiB;
constexpr Py_ssize_t kPresignBatch = 100;

nb::object int_op(nb::handle a, nb::handle b, binaryfunc op) { return check(op(a.ptr(), b.ptr())); }

// ceil(a / b) on Python ints: -(-a // b).
nb::object ceil_div(nb::handle a, nb::handle b) {
    nb::object negated = check(PyNumber_Negative(a.ptr()));
    return check(PyNumber_Negative(int_op(negated, b, PyNumber_FloorDivide).ptr()));
}

struct Plan {
    nb::object part_size;  // a Python int: settings are unbounded
    nb::object nparts;
};

// The part size grows, in whole MiB, until the plan has at most
// max_parts - 1000 parts, up to 5 GiB a part; exact integer arithmetic. A
// `_DATA_MULTIPART_MAX_PARTS` of 1000 or less leaves no plan: ValueError.
Plan plan_parts(nb::handle module, nb::handle size) {
    nb::object part_size = global(module, name<"_DATA_MULTIPART_PART_SIZE">());
    nb::object max_parts = global(module, name<"_DATA_MULTIPART_MAX_PARTS">());
    nb::object target = int_op(max_parts, nb::int_(1000), PyNumber_Subtract);
    if (!support::greater(target, nb::int_(0)))
        support::raise(PyExc_ValueError,
                       "_DATA_MULTIPART_MAX_PARTS must be above 1000 (a multipart plan aims at "
                       "1000 parts fewer), not %R",
                       max_parts.ptr());
    if (support::greater(size, int_op(part_size, target, PyNumber_Multiply))) {
        nb::object needed = ceil_div(size, target);
        nb::object mib = nb::int_(kMiB);
        nb::object whole = int_op(ceil_div(needed, mib), mib, PyNumber_Multiply);
        part_size = support::smaller(whole, nb::int_(kLargestPart));
    }
    nb::object rounded_up = int_op(int_op(size, part_size, PyNumber_Add), nb::int_(1),
                                   PyNumber_Subtract);
    nb::object nparts =
        support::larger(nb::int_(1), int_op(rounded_up, part_size, PyNumber_FloorDivide));
    return {part_size, nparts};
}

nb::object multipart_plan(nb::handle module, nb::handle size) {
    Plan plan = plan_parts(module, size);
    return nb::make_tuple(plan.part_size, plan.nparts);
}

// A one-shot POST of the JSON `body` with the headers `auth`.
nb::object post(nb::handle httpx, nb::handle url, nb::handle auth, nb::handle body,
                nb::handle timeout) {
    return support::apply(nb::getattr(httpx, "post"), nb::make_tuple(url),
                          request_kwargs(httpx, {{"headers", auth}, {"json", body},
                                                 {"timeout", timeout}}));
}

nb::object abort_multipart(nb::handle, nb::handle self, nb::handle data_key,
                           nb::handle upload_id, nb::handle auth, nb::handle timeout) {
    support::ignoring_exceptions([&] {
        nb::dict body;
        body["data_key"] = data_key;
        body["upload_id"] = upload_id;
        post(import_httpx(),
             data_url(nb::getattr(self, "api_url"), "/v1/data/upload-abort-multipart"), auth,
             body, timeout);
    });
    return nb::none();
}

// The state of one upload that the calling thread keeps, and only it: the
// futures in flight, the parts done, the bytes reaped, the progress object.
struct InflightParts {
    PartPlan* plan;
    nb::object progress;
    nb::object futures;      // the concurrent.futures module
    nb::object wait;         // futures.wait
    nb::dict wait_kwargs;    // {"return_when": futures.FIRST_COMPLETED}
    nb::dict inflight;       // future -> part number
    nb::dict completed;      // part number -> ETag
    Py_ssize_t sent = 0;     // bytes of the parts reaped so far

    InflightParts(PartPlan* plan, nb::handle progress, nb::object futures)
        : plan(plan), progress(nb::borrow(progress)), futures(std::move(futures)),
          wait(nb::getattr(this->futures, "wait")),
          wait_kwargs(kwargs({{"return_when", nb::getattr(this->futures, "FIRST_COMPLETED")}})) {}

    void note_progress(nb::handle pn) {
        if (progress.is_none()) return;
        Py_ssize_t number = PyLong_AsSsize_t(pn.ptr());
        if (number == -1 && PyErr_Occurred()) throw nb::python_error();
        sent += part_length(*plan, number);
        support::ignoring_exceptions(
            [&] { py_method(progress, name<"update">(), nb::int_(sent)); });
    }

    // Waits for at least one part to finish and records every finished one;
    // a failed part raises its error here. `wait` takes its own set of the
    // futures, the keys of `inflight`.
    void reap() {
        nb::object done =
            support::apply(wait, nb::make_tuple(inflight), wait_kwargs)[0];
        for (nb::handle future : done) {
            PyObject* removed = nullptr;
            check(PyDict_Pop(inflight.ptr(), future.ptr(), &removed));
            Py_XDECREF(removed);
            nb::object result = support::apply(nb::getattr(future, "result"), nb::make_tuple());
            nb::object pn = result[0], etag = result[1];
            completed[pn] = etag;
            note_progress(pn);
        }
    }
};

// A multipart upload from its start on: what it needs to end, whichever
// way it ends.
struct OpenUpload {
    nb::handle module, self;
    nb::object data_key, upload_id;
    nb::dict auth;
    nb::object transfer{};              // the client of the part requests, once made
    bool transfer_left_to_workers = false;
    bool abort_tried = false;
    bool completion_sent = false;  // the service may have joined the parts

    // self._abort_multipart(data_key, upload_id, auth[, timeout]).
    void abort(nb::handle timeout = {}) {
        abort_tried = true;
        if (!timeout.is_valid())
            support::call_method(self, name<"_abort_multipart">(), data_key, upload_id, auth);
        else
            support::call_method(self, name<"_abort_multipart">(), data_key, upload_id, auth,
                                 timeout);
    }

    void close_transfer() {
        if (transfer.is_valid() && !transfer_left_to_workers) close_quietly(transfer);
    }
};

// The abort of an interrupted upload: best effort and quick, so that the
// interrupt reaches the caller within seconds even when the service stopped
// answering.
constexpr double kInterruptedAbortTimeout = 3.0;

// The part phase and the completion; the data key, or a raised error. The
// workers are closed on every way out: waited for after a failure, whose
// parts still running end first with their remaining attempts; given up,
// not waited for, after an interrupt, including one that comes while they
// are waited for.
nb::object send_parts(OpenUpload& up, nb::handle size, nb::handle put_part, PartPlan* shared,
                      nb::handle progress) {
    nb::handle module = up.module;
    Py_ssize_t nparts = shared->parts();
    nb::object concurrency = global(module, name<"_DATA_UPLOAD_CONCURRENCY">());
    nb::object max_inflight_obj = support::larger(concurrency, nb::int_(1));
    Py_ssize_t max_inflight = PyLong_AsSsize_t(max_inflight_obj.ptr());
    if (max_inflight == -1 && PyErr_Occurred()) throw nb::python_error();

    nb::object httpx = import_httpx();
    nb::object presign_url =
        data_url(nb::getattr(up.self, "api_url"), "/v1/data/upload-presign-parts");
    nb::object futures = import("concurrent.futures");
    InflightParts parts(shared, progress, futures);
    PartWorkers workers(futures, put_part, up.transfer, std::min(max_inflight, nparts));
    auto give_up = [&] {
        shared->given_up = true;
        up.transfer_left_to_workers = true;
        workers.abandon(parts.inflight);
    };
    auto close_workers = [&] {
        try {
            workers.close();
        } catch (nb::python_error& e) {
            support::Handling handling(e.value());
            give_up();
            throw;
        }
    };
    try {
        for (Py_ssize_t first = 1; first <= nparts; first += kPresignBatch) {
            nb::list batch;
            for (Py_ssize_t pn = first; pn < first + kPresignBatch && pn <= nparts; ++pn)
                batch.append(nb::int_(pn));
            nb::dict body;
            body["data_key"] = up.data_key;
            body["upload_id"] = up.upload_id;
            body["part_numbers"] = batch;
            nb::object reply = post(httpx, presign_url, up.auth, body, service_timeout());
            py_method(reply, name<"raise_for_status">());
            nb::object decoded = py_method(reply, name<"json">());
            if (!truthy(decoded)) decoded = nb::dict();
            nb::object urls = py_method(decoded, "get", "urls", nb::dict());
            for (nb::handle pn : batch) {
                while (PyDict_GET_SIZE(parts.inflight.ptr()) >= max_inflight) parts.reap();
                nb::object url = py_method(urls, "__getitem__", check(PyObject_Str(pn.ptr())));
                parts.inflight[workers.submit(pn, url)] = pn;
            }
        }
        while (PyDict_GET_SIZE(parts.inflight.ptr())) parts.reap();
    } catch (nb::python_error& e) {
        support::Handling handling(e.value());
        if (!support::is_interrupt(e))
            close_workers();
        else
            give_up();
        throw;
    }
    close_workers();
    // Parts that sent other bytes than those hashed: nothing is completed.
    if (!sent_as_hashed(module, shared->payload, parts_sent_crc(*shared), up.data_key)) {
        up.abort();
        return nb::none();
    }

    nb::list listed;
    for (Py_ssize_t pn = 1; pn <= nparts; ++pn) {
        nb::dict entry;
        nb::object number = nb::int_(pn);
        entry["PartNumber"] = number;
        entry["ETag"] = parts.completed[number];
        listed.append(entry);
    }
    nb::dict body;
    body["data_key"] = up.data_key;
    body["upload_id"] = up.upload_id;
    body["parts"] = listed;
    body["size"] = size;
    nb::object complete_url =
        data_url(nb::getattr(up.self, "api_url"), "/v1/data/upload-complete-multipart");
    up.completion_sent = true;
    check_completion(post(httpx, complete_url, up.auth, body, nb::float_(120.0)), up.data_key,
                     size);
    return up.data_key;
}

// `length`, the payload's byte count, when it fits the payload; else
// ValueError.
void check_fits(const PayloadBytes& payload, Py_ssize_t length) {
    if (length > payload.bytes.size() || length < 0)
        support::raise(PyExc_ValueError, "size %zd does not fit the payload", length);
}

// Set-up, parts and completion of a started upload.
nb::object transfer_parts(OpenUpload& up, const PayloadBytes& payload, Py_ssize_t length,
                          const Plan& plan, nb::handle size, nb::handle upload_timeout,
                          nb::handle progress) {
    nb::handle module = up.module;
    nb::object httpx = import_httpx();
    nb::object concurrency = global(module, name<"_DATA_UPLOAD_CONCURRENCY">());
    nb::object connections = support::larger(
        int_op(concurrency, nb::int_(4), PyNumber_Add), nb::int_(8));
    nb::object limits = support::apply(
        nb::getattr(httpx, "Limits"), nb::make_tuple(),
        kwargs({{"max_connections", connections}, {"max_keepalive_connections", connections},
                {"keepalive_expiry", nb::float_(30.0)}}));
    up.transfer = support::apply(
        nb::getattr(httpx, "Client"), nb::make_tuple(),
        request_kwargs(httpx, {{"timeout", upload_timeout}, {"limits", limits}}));

    PartPlan init;
    init.module = nb::borrow(module);
    init.payload = payload.owner;
    init.bytes = payload.bytes;
    init.lock = new_lock(module);
    init.size = length;
    // A part size beyond the payload cuts the same one part.
    init.part_size = support::greater(plan.part_size, nb::int_(std::max<Py_ssize_t>(length, 1)))
                         ? std::max<Py_ssize_t>(length, 1)
                         : PyLong_AsSsize_t(plan.part_size.ptr());
    if (init.part_size == -1 && PyErr_Occurred()) throw nb::python_error();
    init.transfer = up.transfer;
    Py_ssize_t nparts = PyLong_AsSsize_t(plan.nparts.ptr());
    if (nparts == -1 && PyErr_Occurred()) throw nb::python_error();
    init.sent.resize(static_cast<std::size_t>(nparts));
    PartPlan* shared = nullptr;
    nb::object put_part = make_put_part(std::move(init), shared);
    return send_parts(up, size, put_part, shared, progress);
}

nb::object upload_multipart(nb::handle module, nb::handle self, nb::handle serialized,
                            nb::handle size, nb::handle upload_timeout, nb::handle progress) {
    nb::object httpx = import_httpx();

    // Plan, and the payload's size, before anything is started.
    Plan plan = plan_parts(module, size);
    if (support::greater(plan.nparts, global(module, name<"_DATA_MULTIPART_MAX_PARTS">())))
        return nb::none();
    PayloadBytes payload = payload_bytes(serialized);
    Py_ssize_t length = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
    if (length == -1 && PyErr_Occurred()) throw nb::python_error();
    check_fits(payload, length);

    // Start.
    nb::dict auth;
    auto [data_key, upload_id] =
        start_upload(module, self, httpx, "/v1/data/upload-init-multipart", name<"upload_id">(),
                     auth, "multipart init failed (%s); using single-PUT path",
                     "multipart init returned %d; using single-PUT");
    if (!data_key.is_valid()) return nb::none();

    OpenUpload up{module, self, data_key, upload_id, auth};
    nb::object key;
    try {
        key = support::on_exception(
            [&] {
                return transfer_parts(up, payload, length, plan, size, upload_timeout, progress);
            },
            [&](nb::python_error& e) {
                log(module, name<"debug">(),
                    "multipart data upload failed (%s); aborting + falling back",
                    redacted(self, e.value()));
                // A completion that failed, or was contradicted, may have
                // joined the parts under the key all the same.
                if (up.completion_sent) delete_data_key(module, self, up.data_key);
                up.abort();
                return nb::none();
            });
    } catch (nb::python_error& e) {
        // An interrupt, or an error of the abort itself.
        support::Handling handling(e.value());
        if (support::is_interrupt(e) && !up.abort_tried)
            support::ignoring_exceptions(
                [&] { up.abort(nb::float_(kInterruptedAbortTimeout)); });
        up.close_transfer();
        throw;
    }
    up.close_transfer();
    return key;
}

}  // namespace

// (part size, part count) of a payload of `size` bytes under the current
// settings: the plan a multipart upload follows.
PyMethodDef multipart_functions[] = {
    OSTREL_DEF(multipart_plan, "_multipart_plan", "size"),
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef multipart_methods[] = {
    OSTREL_METHOD(upload_multipart, "DataOffloader._upload_multipart_to_r2",
                  OSTREL_UPLOAD_PATH_SIGNATURE),
    OSTREL_METHOD(abort_multipart, "DataOffloader._abort_multipart",
                  "data_key, upload_id, auth, timeout=30.0"),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::stowage

// `_upload_multipart_to_r2` and `_abort_multipart`: the payload as numbered
// parts. The service starts the upload and presigns URLs in batches of 100;
// a pool of `max_inflight` workers sends the parts (part_upload.cpp) while
// this thread submits, reaps finished parts in the order they finish and
// reports progress; the service then joins the parts. Once the upload has
// started, a failure aborts it and gives None, so the caller falls back.

#include "prelude.hpp"
#include "part_upload.hpp"
#include "parts.hpp"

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
// max_parts - 1000 parts, up to 5 GiB a part; exact integer arithmetic.
Plan plan_parts(nb::handle module, nb::handle size) {
    nb::object part_size = global(module, name<"_DATA_MULTIPART_PART_SIZE">());
    nb::object target = int_op(global(module, name<"_DATA_MULTIPART_MAX_PARTS">()),
                               nb::int_(1000), PyNumber_Subtract);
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

nb::object abort_multipart(nb::handle, nb::handle self, nb::handle data_key,
                           nb::handle upload_id, nb::handle auth) {
    support::ignoring_exceptions([&] {
        nb::dict body;
        body["data_key"] = data_key;
        body["upload_id"] = upload_id;
        support::apply(nb::getattr(import_httpx(), "post"),
                      nb::make_tuple(data_url(nb::getattr(self, "api_url"),
                                              "/v1/data/upload-abort-multipart")),
                      kwargs({{"headers", auth}, {"json", body}, {"timeout", nb::float_(30.0)}}));
    });
    return nb::none();
}

// The state of one upload that the calling thread keeps, and only it: the
// futures in flight, the parts done, the bytes reaped, the progress object.
struct Parts {
    PartPlan* plan;
    nb::object progress;
    nb::object futures;      // the concurrent.futures module
    nb::object wait;         // futures.wait
    nb::dict wait_kwargs;    // {"return_when": futures.FIRST_COMPLETED}
    nb::dict inflight;       // future -> part number
    nb::dict completed;      // part number -> ETag
    Py_ssize_t sent = 0;     // bytes of the parts reaped so far

    Parts(PartPlan* plan, nb::handle progress, nb::object futures)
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

void close_pool(nb::handle shutdown) {
    support::apply(shutdown, nb::make_tuple(), kwargs({{"wait", nb::bool_(true)}}));
}

// The part phase; the data key, or a raised error.
nb::object send_parts(nb::handle module, nb::handle self, nb::handle size, nb::handle data_key,
                      nb::handle upload_id, nb::handle auth, nb::handle put_part, Parts& parts,
                      nb::handle nparts_obj) {
    Py_ssize_t nparts = PyLong_AsSsize_t(nparts_obj.ptr());
    if (nparts == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object concurrency = global(module, name<"_DATA_UPLOAD_CONCURRENCY">());
    nb::object max_inflight_obj = support::larger(concurrency, nb::int_(1));
    Py_ssize_t max_inflight = PyLong_AsSsize_t(max_inflight_obj.ptr());
    if (max_inflight == -1 && PyErr_Occurred()) throw nb::python_error();

    nb::object httpx = import_httpx();
    nb::object presign_url = data_url(nb::getattr(self, "api_url"), "/v1/data/upload-presign-parts");
    nb::object pool = support::apply(nb::getattr(parts.futures, "ThreadPoolExecutor"),
                                    nb::make_tuple(), kwargs({{"max_workers", max_inflight_obj}}));
    nb::object submit = nb::getattr(pool, "submit");
    nb::object shutdown = nb::getattr(pool, "shutdown");
    // The pool closes however the part phase ends: no part is submitted any
    // more, and the running ones end first, with their remaining attempts.
    support::finally(
        [&] {
            for (Py_ssize_t first = 1; first <= nparts; first += kPresignBatch) {
                nb::list batch;
                for (Py_ssize_t pn = first; pn < first + kPresignBatch && pn <= nparts; ++pn)
                    batch.append(nb::int_(pn));
                nb::dict body;
                body["data_key"] = data_key;
                body["upload_id"] = upload_id;
                body["part_numbers"] = batch;
                nb::object reply = support::apply(
                    nb::getattr(httpx, "post"), nb::make_tuple(presign_url),
                    kwargs({{"headers", auth}, {"json", body}, {"timeout", nb::float_(60.0)}}));
                py_method(reply, name<"raise_for_status">());
                nb::object decoded = py_method(reply, name<"json">());
                if (!truthy(decoded)) decoded = nb::dict();
                nb::object urls = py_method(decoded, "get", "urls", nb::dict());
                for (nb::handle pn : batch) {
                    while (PyDict_GET_SIZE(parts.inflight.ptr()) >= max_inflight) parts.reap();
                    nb::object url = py_method(urls, "__getitem__", check(PyObject_Str(pn.ptr())));
                    parts.inflight[py_call(submit, put_part, pn, url)] = pn;
                }
            }
            while (PyDict_GET_SIZE(parts.inflight.ptr())) parts.reap();
        },
        [&] { close_pool(shutdown); });

    nb::list listed;
    for (Py_ssize_t pn = 1; pn <= nparts; ++pn) {
        nb::dict entry;
        nb::object number = nb::int_(pn);
        entry["PartNumber"] = number;
        entry["ETag"] = parts.completed[number];
        listed.append(entry);
    }
    nb::dict body;
    body["data_key"] = data_key;
    body["upload_id"] = upload_id;
    body["parts"] = listed;
    body["size"] = size;
    nb::object reply = support::apply(
        nb::getattr(httpx, "post"),
        nb::make_tuple(data_url(nb::getattr(self, "api_url"), "/v1/data/upload-complete-multipart")),
        kwargs({{"headers", auth}, {"json", body}, {"timeout", nb::float_(120.0)}}));
    py_method(reply, name<"raise_for_status">());
    return nb::borrow(data_key);
}

void close_client(nb::handle transfer) {
    support::ignoring_exceptions([&] { py_method(transfer, name<"close">()); });
}

nb::object upload_multipart(nb::handle module, nb::handle self, nb::handle serialized,
                            nb::handle size, nb::handle upload_timeout, nb::handle progress) {
    nb::object httpx = import_httpx();
    nb::object api_url = nb::getattr(self, "api_url");

    // Start.
    nb::dict auth;
    nb::object started = start_reply(
        module,
        [&] {
            auth = bearer(nb::getattr(self, "api_key"));
            return support::apply(
                nb::getattr(httpx, "post"),
                nb::make_tuple(data_url(api_url, "/v1/data/upload-init-multipart")),
                kwargs({{"headers", auth}, {"timeout", nb::float_(60.0)}}));
        },
        "multipart init failed (%s); using single-PUT path",
        "multipart init returned %d; using single-PUT");
    if (!started.is_valid()) return nb::none();
    nb::object data_key = support::get_or_none(started, name<"data_key">());
    nb::object upload_id = support::get_or_none(started, name<"upload_id">());
    if (!truthy(data_key) || !truthy(upload_id)) return nb::none();
    auto abort = [&] {
        support::call_method(self, name<"_abort_multipart">(), data_key, upload_id, auth);
    };

    // Plan.
    Plan plan = plan_parts(module, size);
    if (support::greater(plan.nparts, global(module, name<"_DATA_MULTIPART_MAX_PARTS">()))) {
        abort();
        return nb::none();
    }

    // Set-up.
    nb::object concurrency = global(module, name<"_DATA_UPLOAD_CONCURRENCY">());
    nb::object connections = support::larger(
        int_op(concurrency, nb::int_(4), PyNumber_Add), nb::int_(8));
    nb::object limits = support::apply(
        nb::getattr(httpx, "Limits"), nb::make_tuple(),
        kwargs({{"max_connections", connections}, {"max_keepalive_connections", connections},
                {"keepalive_expiry", nb::float_(30.0)}}));
    PartPlan init;
    init.module = nb::borrow(module);
    init.payload = read_only_view(serialized);
    init.lock = new_lock(module);
    Py_ssize_t length = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
    if (length == -1 && PyErr_Occurred()) throw nb::python_error();
    if (length > PyMemoryView_GET_BUFFER(init.payload.ptr())->len || length < 0 ||
        !PyBuffer_IsContiguous(PyMemoryView_GET_BUFFER(init.payload.ptr()), 'C'))
        support::raise(PyExc_ValueError, "size %zd does not fit the payload", length);
    init.size = length;
    // A part size beyond the payload cuts the same one part.
    init.part_size = support::greater(plan.part_size, nb::int_(std::max<Py_ssize_t>(length, 1)))
                         ? std::max<Py_ssize_t>(length, 1)
                         : PyLong_AsSsize_t(plan.part_size.ptr());
    if (init.part_size == -1 && PyErr_Occurred()) throw nb::python_error();
    init.transfer = support::apply(nb::getattr(httpx, "Client"), nb::make_tuple(),
                                  kwargs({{"timeout", upload_timeout}, {"limits", limits}}));

    // Part phase.
    PartPlan* shared = nullptr;
    nb::object transfer = init.transfer;
    return support::finally(
        [&] {
            nb::object put_part = make_put_part(std::move(init), shared);
            nb::object futures = import("concurrent.futures");
            return support::on_exception(
                [&] {
                    Parts parts(shared, progress, futures);
                    return send_parts(module, self, size, data_key, upload_id, auth,
                                      put_part, parts, plan.nparts);
                },
                [&](nb::python_error& e) {
                    log(module, name<"debug">(),
                        "multipart data upload failed (%s); aborting + falling back",
                        without_queries(e.value()));
                    abort();
                    return nb::none();
                });
        },
        [&] { close_client(transfer); });
}

}  // namespace

// (part size, part count) of a payload of `size` bytes under the current
// settings: the plan a multipart upload follows.
PyMethodDef multipart_functions[] = {
    OSTREL_DEF(multipart_plan, "_multipart_plan", "size"),
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef multipart_methods[] = {
    OSTREL_SELF_DEF(upload_multipart, "DataOffloader", "_upload_multipart_to_r2",
                    OSTREL_UPLOAD_PATH_SIGNATURE),
    OSTREL_SELF_DEF(abort_multipart, "DataOffloader", "_abort_multipart",
                    ", data_key, upload_id, auth"),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::stowage

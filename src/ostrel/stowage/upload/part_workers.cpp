// The worker threads of one multipart upload; see part_workers.hpp. Each
// runs parts taken from a queue until it takes None, and hands each part's
// result or error to the part's Future, as an executor's worker does.

#include "prelude.hpp"
#include "upload/part_workers.hpp"

#include "support/signature.hpp"
#include "support/unpack.hpp"

namespace ostrel::stowage {

namespace {

// What the upload and its threads share. The GIL guards `running` and
// `abandoned`.
struct Shared {
    nb::object put_part;
    nb::object jobs;      // queue.SimpleQueue of (future, pn, url), or None to end a worker
    nb::object transfer;  // the client of the part requests
    Py_ssize_t running = 0;
    bool abandoned = false;
};

constexpr const char* kCapsule = "ostrel.stowage.PartWorkers";

Shared& shared_of(nb::handle capsule) {
    return *static_cast<Shared*>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
}

void drop_shared(PyObject* capsule) { delete &shared_of(capsule); }

// A worker has ended; the last one closes the client of a given-up upload.
void ended(Shared& shared) {
    if (--shared.running == 0 && shared.abandoned) close_quietly(shared.transfer);
}

// The target of a worker thread, bound to the capsule.
nb::object work(nb::handle capsule) {
    Shared& shared = shared_of(capsule);
    return support::finally(
        [&] {
            nb::object get = nb::getattr(shared.jobs, "get");
            for (;;) {
                nb::object job = support::call(get);
                if (job.is_none()) return nb::none();
                auto [future, pn, url] = support::unpack<3>(job);
                nb::object started =
                    support::call_method(future, name<"set_running_or_notify_cancel">());
                if (!truthy(started)) continue;  // cancelled while queued
                nb::object result;
                try {
                    result = support::call(shared.put_part, pn, url);
                } catch (nb::python_error& e) {
                    support::call_method(future, name<"set_exception">(), e.value());
                    continue;
                }
                support::call_method(future, name<"set_result">(), result);
            }
        },
        [&] { ended(shared); });
}

PyMethodDef work_def = OSTREL_DEF(work, "_part_worker", "");

void put_none(const Shared& shared, Py_ssize_t times) {
    for (Py_ssize_t i = 0; i < times; ++i)
        support::call_method(shared.jobs, name<"put">(), nb::none());
}

}  // namespace

PartWorkers::PartWorkers(nb::handle futures, nb::handle put_part, nb::handle transfer,
                         Py_ssize_t count)
    : future_(nb::getattr(futures, "Future")) {
    nb::handle module = module_state.module;
    auto* state = new Shared{nb::borrow(put_part), nb::getattr(import("queue"), "SimpleQueue")(),
                             nb::borrow(transfer)};
    PyObject* capsule = PyCapsule_New(state, kCapsule, drop_shared);
    if (!capsule) {
        delete state;
        throw nb::python_error();
    }
    shared_ = nb::steal(capsule);
    nb::object target = check(PyCFunction_New(&work_def, capsule));
    nb::object thread_class = nb::getattr(global(module, name<"threading">()), "Thread");
    try {
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::object thread = support::apply(
                thread_class, nb::make_tuple(),
                kwargs({{"target", target},
                        {"name", check(PyUnicode_FromFormat("ostrel-upload-part-%zd", i))},
                        {"daemon", Py_True}}));
            ++state->running;
            try {
                support::call_method(thread, name<"start">());
            } catch (nb::python_error&) {
                --state->running;
                throw;
            }
            threads_.append(thread);
        }
    } catch (nb::python_error& e) {
        // A thread that cannot start: the started ones end.
        support::Handling handling(e.value());
        put_none(*state, PyList_GET_SIZE(threads_.ptr()));
        throw;
    }
}

nb::object PartWorkers::submit(nb::handle pn, nb::handle url) {
    nb::object future = support::call(future_);
    support::call_method(shared_of(shared_).jobs, name<"put">(), nb::make_tuple(future, pn, url));
    return future;
}

void PartWorkers::close() {
    put_none(shared_of(shared_), PyList_GET_SIZE(threads_.ptr()));
    for (nb::handle thread : threads_) support::call_method(thread, name<"join">());
}

void PartWorkers::abandon(nb::handle inflight) {
    Shared& shared = shared_of(shared_);
    for (nb::handle future : inflight) support::call_method(future, name<"cancel">());
    put_none(shared, PyList_GET_SIZE(threads_.ptr()));
    shared.abandoned = true;
    if (shared.running == 0) close_quietly(shared.transfer);
}

}  // namespace ostrel::stowage

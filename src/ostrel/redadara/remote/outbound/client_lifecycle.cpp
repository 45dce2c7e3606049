// The service client's lifecycle: one client per monitor, shared by every
// thread, created on the first remote call (or early, on the prewarm
// thread), entered once and kept until the monitor stops. A failed creation
// starts a cooldown that doubles with each further failure, up to a cap;
// while it lasts no call tries to leave the process.
//
// The prewarm thread is a daemon thread, and user threads that make remote
// calls may be too: every call into Python here that can wait parks the
// thread at interpreter exit instead of unwinding it (thread_exit.hpp).

#include "prelude.hpp"
#include "support/program_signal.hpp"
#include "parts.hpp"
#include "remote/outbound/client.hpp"
#include "support/numbers.hpp"
#include "support/py_lock.hpp"

namespace ostrel::redadara {

namespace {

// `from ostrel.client import Lumbra`, at each call.
nb::object client_class(nb::handle module) {
    nb::object client = call(global(module, name<"__import__">()), nb::str("ostrel.client"),
                              nb::none(), nb::none(), nb::make_tuple("Lumbra"), nb::int_(0));
    PyObject* found = nullptr;
    check(PyObject_GetOptionalAttr(client.ptr(), name<"Lumbra">().ptr(), &found));
    if (!found)
        support::raise(PyExc_ImportError, "cannot import name 'Lumbra' from 'ostrel.client'");
    return nb::steal(found);
}

nb::object make_lumbra(nb::handle module, nb::handle self) {
    nb::object factory = nb::getattr(self, name<"_lumbra_factory">());
    if (!factory.is_none()) return call(factory);
    nb::object lumbra = client_class(module);
    nb::dict options;
    options["_internal"] = true;
    options["api_key"] = nb::getattr(self, name<"api_key">());
    options["fast"] = nb::getattr(self, name<"fast">());
    options["api_url"] = nb::getattr(self, name<"api_url">());
    options["progress"] = false;
    return support::apply(lumbra, nb::tuple(), options);
}

// A failed creation: no attempt before the cooldown has passed, and the
// next cooldown twice as long, up to the cap. Called from the handler of
// the failure.
void start_cooldown(nb::handle module, nb::handle self, const nb::python_error& failure) {
    nb::object backoff = nb::getattr(self, name<"_lumbra_backoff">());
    nb::object now = call(nb::getattr(self, name<"_clock">()));
    nb::setattr(self, name<"_lumbra_retry_at">(), now + backoff);
    nb::setattr(self, name<"_lumbra_backoff">(),
                support::smaller(backoff * nb::int_(2), nb::getattr(self, name<"cooldown_cap">())));
    call(nb::getattr(global(module, name<"logger">()), name<"warning">()),
         nb::str("redadara lumbra unavailable (%s) \u2014 retrying after cooldown"),
         failure.value());
}

// Whether this thread is inside a call that the monitor dispatched.
bool dispatching(nb::handle self) {
    nb::object keys = support::optional_attr(nb::getattr(self, name<"_tls">()), name<"stack">());
    return keys.is_valid() && !keys.is_none() && truthy(keys);
}

nb::object get_lumbra(nb::handle module, nb::handle self) {
    // stop() puts a new lock in place as it begins: a client made under an
    // older lock belongs to a run of the monitor that has ended, and would
    // never be closed; it is closed here, and the call runs locally. A
    // call dispatched before a stop that has begun gets no client either
    // (a restart gives the monitor its own). Both are read before anything
    // can run in between.
    nb::object lock = nb::getattr(self, name<"_lumbra_lock">());
    if (!truthy(nb::getattr(self, name<"_running">())) && dispatching(self)) return nb::none();
    auto stopped = [&] { return !nb::getattr(self, name<"_lumbra_lock">()).is(lock); };
    // Held across construction, entry and the warning: threads that
    // arrive meanwhile get the new client, or None after a failure.
    support::LockGuard held(lock);
    if (stopped()) return nb::none();  // while this call waited
    nb::object client = nb::getattr(self, name<"_lumbra">());
    if (!client.is_none()) return client;
    nb::object now = call(nb::getattr(self, name<"_clock">()));
    if (support::less(now, nb::getattr(self, name<"_lumbra_retry_at">()))) return nb::none();
    bool entered = support::on_exception(
        [&] {
            client = call(nb::getattr(self, name<"_make_lumbra">()));
            // A client whose entry fails is dropped, never exited.
            call(nb::getattr(client, name<"__enter__">()));
            return true;
        },
        [&](nb::python_error& e) {
            support::pass_program_signal(e);
            start_cooldown(module, self, e);
            return false;
        });
    if (!entered) return nb::none();
    if (stopped()) {
        close_client(client);
        return nb::none();
    }
    nb::setattr(self, name<"_lumbra">(), client);
    nb::setattr(self, name<"_lumbra_backoff">(), nb::getattr(self, name<"cooldown_base">()));
    return client;
}

nb::object in_cooldown(nb::handle, nb::handle self) {
    // No lock: single attribute reads.
    if (!nb::getattr(self, name<"_lumbra">()).is_none()) return nb::object(nb::bool_(false));
    nb::object now = nb::getattr(self, name<"_clock">())();
    return check(PyObject_RichCompare(now.ptr(), nb::getattr(self, name<"_lumbra_retry_at">()).ptr(),
                                      Py_LT));
}

nb::object maybe_prewarm(nb::handle module, nb::handle self) {
    if (!truthy(nb::getattr(self, name<"prewarm">())) ||
        !truthy(nb::getattr(self, name<"api_key">())))
        return nb::none();
    {
        support::LockGuard held(nb::getattr(self, name<"_prewarm_lock">()));
        if (truthy(nb::getattr(self, name<"_prewarmed">()))) return nb::none();
        nb::setattr(self, name<"_prewarmed">(), Py_True);
    }
    nb::dict options;
    options["target"] = nb::getattr(self, name<"_warm_lumbra">());
    options["daemon"] = true;
    options["name"] = "ostrel-lumbra-warm";
    nb::object thread_class = nb::getattr(global(module, name<"threading">()), name<"Thread">());
    nb::object thread = support::apply(thread_class, nb::tuple(), options);
    // start() waits for the new thread to run, with the GIL released.
    call(nb::getattr(thread, name<"start">()));
    return nb::none();
}

nb::object warm_lumbra(nb::handle, nb::handle self) {
    support::ignoring_exceptions([&] { call(nb::getattr(self, name<"_get_lumbra">())); });
    return nb::none();
}

}  // namespace

void close_client(nb::handle client) {
    support::ignoring_exceptions([&] {
        nb::setattr(client, name<"progress">(), Py_False);
        nb::getattr(client, name<"__exit__">())(nb::none(), nb::none(), nb::none());
    });
}

PyMethodDef monitor_client_methods[] = {
    OSTREL_METHOD(get_lumbra, "_RedadaraMonitor._get_lumbra", ""),
    OSTREL_METHOD(make_lumbra, "_RedadaraMonitor._make_lumbra", ""),
    OSTREL_METHOD(in_cooldown, "_RedadaraMonitor._in_cooldown", ""),
    OSTREL_METHOD(maybe_prewarm, "_RedadaraMonitor._maybe_prewarm", ""),
    OSTREL_METHOD(warm_lumbra, "_RedadaraMonitor._warm_lumbra", ""),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

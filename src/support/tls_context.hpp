// One TLS context for httpx's one-shot requests.
//
// A one-shot request builds a client and its transport, and with it a TLS
// context that loads the CA bundle, whatever the URL's scheme: 40 to 70 ms
// per request, spent inside OpenSSL with the GIL released, where a daemon
// thread caught by the interpreter's exit crashes the process (OpenSSL's own
// exit handler frees what the load is reading). Every request of a module
// gets the one context instead, made by httpx's `create_ssl_context()` as
// its default `verify=True` makes it: $SSL_CERT_FILE, else $SSL_CERT_DIR,
// else certifi's bundle, and $SSLKEYLOGFILE through the standard library.
// It is made anew when one of those variables changes, so the environment
// decides as it did at every request.
#pragma once

#include <nanobind/nanobind.h>

#include "support/at_fork.hpp"
#include "support/environ.hpp"
#include "support/names.hpp"
#include "support/objects.hpp"
#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// Kept for the process with the GIL held (one per module library); no
// destructor runs at exit, when daemon threads may still be sending with
// the context.
struct SharedTls {
    PyObject* made_for = nullptr;  // the variables' values it was made under
    PyObject* context = nullptr;
    // One thread makes it while the others wait, released: threads that
    // start together load the bundle once, not each. Not for ever, though:
    // a thread that the exiting interpreter parks while making it never
    // lets go, and finalization may still run a request (a __del__).
    PyObject* making = nullptr;
    bool fork_hook = false;
};
inline SharedTls shared_tls;

// A child of fork() has only the thread that forked: a lock another thread
// held while making the context stays held there for good, and the child's
// first request would wait it out. The child starts with no lock; the next
// request makes a new one.
inline PyObject* forget_making_lock(PyObject*, PyObject*) {
    Py_CLEAR(shared_tls.making);
    Py_RETURN_NONE;
}

// Registered once; a registration refused (at interpreter exit) leaves the
// request as it was and is tried again at the next one.
inline void reset_lock_in_fork_children() {
    static PyMethodDef def = {"_forget_tls_lock", forget_making_lock, METH_NOARGS, nullptr};
    ignoring_exceptions([] {
        run_in_fork_children(check(PyImport_ImportModule("os")), &def, nb::handle(),
                             shared_tls.fork_hook);
    });
}

// The context for requests through `httpx`, or an invalid object for a
// module without `create_ssl_context` (a stand-in for httpx): such requests
// get no `verify` argument. The module's `os` gives the environment.
inline nb::object shared_tls_context(nb::handle module, nb::handle httpx) {
    SharedTls& tls = shared_tls;
    nb::object make = optional_attr(httpx, name<"create_ssl_context">());
    if (!make.is_valid()) return make;
    nb::object environment = nb::make_tuple(environ_get(module, name<"SSL_CERT_FILE">()),
                                            environ_get(module, name<"SSL_CERT_DIR">()),
                                            environ_get(module, name<"SSLKEYLOGFILE">()));
    auto kept = [&] {
        if (!tls.context) return false;
        int same = PyObject_RichCompareBool(environment.ptr(), tls.made_for, Py_EQ);
        check(same);
        return same != 0;
    };
    if (kept()) return nb::borrow(tls.context);
    if (!tls.fork_hook) reset_lock_in_fork_children();
    if (!tls.making) {
        nb::object threading = check(PyImport_ImportModule("threading"));
        tls.making = nb::getattr(threading, "Lock")().release().ptr();
    }
    // A reference of its own: a fork meanwhile drops the shared one in the
    // child.
    nb::object making = nb::borrow(tls.making);
    auto make_one = [&] {
        if (kept()) return nb::borrow(tls.context);
        nb::object fresh = call(make);
        Py_XSETREF(tls.made_for, environment.release().ptr());
        Py_XSETREF(tls.context, Py_NewRef(fresh.ptr()));
        return fresh;
    };
    nb::object wait = nb::float_(5.0);
    if (!truthy(call_method(making, name<"acquire">(), Py_True, wait))) return make_one();
    return finally(make_one, [&] { call_method(making, name<"release">()); });
}

}  // namespace ostrel::support

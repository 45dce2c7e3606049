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

#include "support/environ.hpp"
#include "support/names.hpp"
#include "support/objects.hpp"
#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// The context for requests through `httpx`, or an invalid object for a
// module without `create_ssl_context` (a stand-in for httpx): such requests
// get no `verify` argument. The module's `os` gives the environment.
inline nb::object shared_tls_context(nb::handle module, nb::handle httpx) {
    // Kept for the process with the GIL held; no destructor runs at exit,
    // when daemon threads may still be sending with the context.
    static PyObject* made_for = nullptr;  // the variables' values it was made under
    static PyObject* context = nullptr;
    // One thread makes it while the others wait, released: threads that
    // start together load the bundle once, not each. Not for ever, though:
    // a thread that the exiting interpreter parks while making it never
    // lets go, and finalization may still run a request (a __del__).
    static PyObject* making = nullptr;
    nb::object make = optional_attr(httpx, name<"create_ssl_context">());
    if (!make.is_valid()) return make;
    nb::object environment = nb::make_tuple(environ_get(module, name<"SSL_CERT_FILE">()),
                                            environ_get(module, name<"SSL_CERT_DIR">()),
                                            environ_get(module, name<"SSLKEYLOGFILE">()));
    auto kept = [&] {
        if (!context) return false;
        int same = PyObject_RichCompareBool(environment.ptr(), made_for, Py_EQ);
        check(same);
        return same != 0;
    };
    if (kept()) return nb::borrow(context);
    if (!making) {
        nb::object threading = check(PyImport_ImportModule("threading"));
        making = nb::getattr(threading, "Lock")().release().ptr();
    }
    auto make_one = [&] {
        if (kept()) return nb::borrow(context);
        nb::object fresh = call(make);
        Py_XSETREF(made_for, environment.release().ptr());
        Py_XSETREF(context, Py_NewRef(fresh.ptr()));
        return fresh;
    };
    nb::object wait = nb::float_(5.0);
    if (!truthy(call_method(making, name<"acquire">(), Py_True, wait))) return make_one();
    return finally(make_one, [&] { call_method(making, name<"release">()); });
}

}  // namespace ostrel::support

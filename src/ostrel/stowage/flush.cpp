// `flush_keys` and `flush_all`: best-effort deletion of uploaded data keys.
// The offloader forgets a flushed key whether or not its deletion succeeded;
// no request is made while the key lock is held.

#include "prelude.hpp"
#include "parts.hpp"

#include "support/path_segment.hpp"
#include "support/program_signal.hpp"
#include "support/py_lock.hpp"
#include "support/signature.hpp"

namespace ostrel::stowage {

namespace {

// api_url + "/v1/data/" + the key as one path segment, or null (with a debug
// line) for a key that is not a string or would climb out of the store.
nb::object key_url(nb::handle module, nb::handle api_url, nb::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        try {
            nb::object segment = support::path_segment(key, "data key");
            return check(PyUnicode_Concat(data_url(api_url, "/v1/data/").ptr(), segment.ptr()));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    log(module, name<"debug">(), "Skipping invalid data key %r", key);
    return nb::object();
}

// Whether `value` can be hashed: an unhashable entry names no pending key.
bool hashable(nb::handle value) {
    return support::on_exception(
        [&] {
            if (PyObject_Hash(value.ptr()) == -1) throw nb::python_error();
            return true;
        },
        [] { return false; });
}

// One DELETE per key, in order, through `httpx`; a failed one is passed
// over.
void delete_each(nb::handle module, nb::handle self, nb::handle httpx, nb::handle keys) {
    nb::object remove = nb::getattr(httpx, "delete");
    nb::object api_url = nb::getattr(self, "api_url");
    nb::dict options = request_kwargs(httpx, {{"headers", bearer(nb::getattr(self, "api_key"))},
                                              {"timeout", nb::float_(10.0)}});
    for (nb::handle key : keys)
        support::ignoring_exceptions([&] {
            nb::object url = key_url(module, api_url, key);
            if (url.is_valid()) support::apply(remove, nb::make_tuple(url), options);
        });
}

// The offloader forgets `given`: out of the pending list and the upload
// cache.
void forget(nb::handle self, nb::handle given) {
    nb::object flushed = check(PyFrozenSet_New(nullptr));
    for (nb::handle key : given)
        if (hashable(key)) check(PySet_Add(flushed.ptr(), key.ptr()));
    {
        support::LockGuard hold(nb::getattr(self, name<"_keys_lock">()));
        nb::object pending = check(PySet_New(nb::getattr(self, name<"_pending_keys">()).ptr()));
        nb::object remaining = check(PyNumber_Subtract(pending.ptr(), flushed.ptr()));
        nb::setattr(self, name<"_pending_keys">(), check(PySequence_List(remaining.ptr())));
        nb::object cache = nb::getattr(self, name<"_upload_cache">());
        nb::object entries = check(PyMapping_Items(cache.ptr()));
        for (nb::handle pair : entries) {
            nb::object value = pair[1];
            if (hashable(value) && support::contains(flushed, value))
                check(PyObject_DelItem(cache.ptr(), pair[0].ptr()));
        }
    }
}

nb::object flush_keys(nb::handle module, nb::handle self, nb::handle keys) {
    if (!truthy(keys)) return nb::none();
    nb::object httpx;
    try {
        httpx = import_httpx();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
    nb::object given = check(PySequence_List(keys.ptr()));
    // Forgotten also when an interrupt (the program's alarm among them)
    // ends the deletions: a cached key must never name a deleted payload.
    support::watching_signals("ostrel.stowage", [&] {
        support::finally([&] { delete_each(module, self, httpx, given); },
                         [&] { forget(self, given); });
    });
    log(module, name<"debug">(), "Flushed %d data key(s)", support::length(given));
    return nb::none();
}

nb::object flush_all(nb::handle module, nb::handle self) {
    nb::object copy;
    {
        support::LockGuard hold(nb::getattr(self, name<"_keys_lock">()));
        copy = check(PySequence_List(nb::getattr(self, name<"_pending_keys">()).ptr()));
    }
    if (!PyList_GET_SIZE(copy.ptr())) return nb::none();
    log(module, name<"info">(), "Flushing %d remaining data key(s)…",
        PyList_GET_SIZE(copy.ptr()));
    py_method(self, name<"flush_keys">(), copy);
    py_method(nb::getattr(self, name<"_upload_cache">()), name<"clear">());
    return nb::none();
}

}  // namespace

void delete_data_key(nb::handle module, nb::handle self, nb::handle key) {
    support::ignoring_exceptions(
        [&] { delete_each(module, self, import_httpx(), nb::make_tuple(key)); });
}

PyMethodDef flush_methods[] = {
    OSTREL_METHOD(flush_keys, "DataOffloader.flush_keys", "keys",
                  R"(Delete the given data keys from the store and forget them.

One DELETE per key (10 s time-out); the reply is not examined and a failed
request is forgotten: nothing is raised for it, and without httpx nothing
is sent. An exception the program's own signal handler raises meanwhile
ends the deletions and is raised as it is.
The keys leave the pending list and the upload cache whether or not their
deletion succeeded (or was reached), so a later offload of the same bytes
uploads them again. A key that is not a string, or is "", "." or "..", is skipped
without a request.

Args:
    keys: the data keys, typically those offload_large_args() returned.)"),
    OSTREL_METHOD(flush_all, "DataOffloader.flush_all", "",
                  R"(Delete every data key this offloader uploaded and has not flushed yet.

Runs flush_keys() on the pending keys and empties the upload cache.
Nothing is raised.)"),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::stowage

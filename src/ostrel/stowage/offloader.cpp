// DataOffloader's walk over a call's arguments and its upload driver; the
// class itself, its construction and pickled state are offloader_class.cpp,
// the upload paths and the flushes come from the files that hold them.
//
// Sibling methods, `estimate_arg_size`, the settings and `logger` are looked
// up at each use, so that a program or a test that replaces one is obeyed.

#include "prelude.hpp"
#include "upload/digests.hpp"
#include "parts.hpp"
#include "upload/pickled_payload.hpp"

#include <initializer_list>

#include "support/classes.hpp"
#include "support/numbers.hpp"
#include "support/program_signal.hpp"
#include "support/py_lock.hpp"
#include "support/signature.hpp"

namespace ostrel::stowage {

nb::object cached_digest(nb::handle self, nb::handle key) {
    nb::object cache = nb::getattr(self, name<"_upload_cache">());
    if (!PyDict_Check(cache.ptr()) || !PyUnicode_Check(key.ptr())) return nb::none();
    PyObject *digest, *value;
    Py_ssize_t pos = 0;
    // Only string comparisons run inside: no Python code can change the dict.
    while (PyDict_Next(cache.ptr(), &pos, &digest, &value))
        if (PyUnicode_CheckExact(value) && PyUnicode_Compare(value, key.ptr()) == 0)
            return nb::borrow(digest);
    return nb::none();
}

namespace {

// What `_upload` gives for one value: the key (None for none), and for
// the module's own `_upload` the content hash and the payload's size, which
// the resolving wrapper checks each download against.
struct Uploaded {
    nb::object key;
    nb::object digest;  // invalid when unknown
    nb::object size;    // invalid when unknown
};

Uploaded no_key() { return {nb::none(), {}, {}}; }

Uploaded upload_value(nb::handle module, nb::handle self, nb::handle arg, nb::handle label);

nb::object upload(nb::handle module, nb::handle self, nb::handle arg, nb::handle label);
using Upload = support::Method<"DataOffloader._upload", "arg, label='Uploading data'", upload>;

// Whether a method looked up on an offloader (of this class or a subclass)
// runs a function of `tables`: one of the module's own.
bool is_own_entry(nb::handle bound, std::initializer_list<const PyMethodDef*> tables) {
    if (!PyCFunction_Check(bound.ptr())) return false;
    PyCFunction function = PyCFunction_GET_FUNCTION(bound.ptr());
    for (const PyMethodDef* table : tables)
        for (const PyMethodDef* def = table; def->ml_name; ++def)
            if (def->ml_meth == function) return true;
    return false;
}

// One of the module's own upload paths: those read a pickled payload's
// pieces.
bool is_own_path(nb::handle bound) {
    return is_own_entry(bound, {multipart_methods, direct_methods, legacy_methods});
}

// The module's own `_upload`: it tells the digest and size of what it
// uploaded.
bool is_own_upload(nb::handle bound) {
    return support::is_own_function(bound, &Upload::self_method<&method_module>);
}

nb::object offload_arguments(nb::handle module, nb::handle self, nb::handle func,
                             nb::handle call_args, nb::handle call_kwargs) {
    nb::dict arg_refs, kwarg_refs, digests, sizes;
    nb::list data_keys;
    nb::object modified_args = check(PySequence_List(call_args.ptr()));
    nb::object modified_kwargs = check(PyDict_New());
    if (PyDict_Merge(modified_kwargs.ptr(), call_kwargs.ptr(), 1) < 0) throw nb::python_error();

    // Offloads `value` under `label`; the key, or None.
    auto offload = [&](nb::handle value, nb::handle label) -> nb::object {
        nb::object estimate = py_call(global(module, name<"estimate_arg_size">()), value);
        nb::object threshold = nb::getattr(self, name<"_size_threshold">());
        if (support::less(estimate, threshold)) return nb::none();
        nb::object method = nb::getattr(self, name<"_upload">());
        Uploaded up = is_own_upload(method) ? upload_value(module, self, value, label)
                                            : Uploaded{support::call(method, value, label), {}, {}};
        if (up.key.is_none()) return up.key;
        data_keys.append(up.key);
        if (PyUnicode_Check(up.key.ptr())) {
            digests[up.key] = up.digest.is_valid() ? up.digest : cached_digest(self, up.key);
            if (up.size.is_valid()) sizes[up.key] = up.size;
        }
        return up.key;
    };

    Py_ssize_t count = PyList_GET_SIZE(modified_args.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object value = nb::borrow(PyList_GET_ITEM(modified_args.ptr(), i));
        nb::object label = check(PyUnicode_FromFormat("Uploading arg #%zd", i));
        nb::object key = offload(value, label);
        if (key.is_none()) continue;
        arg_refs[nb::int_(i)] = key;
        check(PyList_SetItem(modified_args.ptr(), i, Py_NewRef(Py_None)));
    }
    nb::object items = check(PyMapping_Items(call_kwargs.ptr()));
    for (nb::handle pair : items) {
        nb::object kw = pair[0], value = pair[1];
        nb::object text = check(PyObject_Str(kw.ptr()));
        nb::object label = check(PyUnicode_FromFormat("Uploading kwarg '%U'", text.ptr()));
        nb::object key = offload(value, label);
        if (key.is_none()) continue;
        kwarg_refs[kw] = key;
        modified_kwargs[kw] = nb::none();
    }

    if (!PyList_GET_SIZE(data_keys.ptr()))
        return nb::make_tuple(func, call_args, call_kwargs, nb::list());
    log(module, name<"info">(), "Offloaded %d arg(s) to backend data store",
        PyList_GET_SIZE(data_keys.ptr()));
    nb::object wrapper = py_call(global(module, name<"_make_resolving_wrapper">()),
        func, check(PyDict_Copy(arg_refs.ptr())), check(PyDict_Copy(kwarg_refs.ptr())),
        nb::getattr(self, "api_url"), digests, sizes);
    return nb::make_tuple(wrapper, check(PyList_AsTuple(modified_args.ptr())),
                          modified_kwargs, data_keys);
}

// The three paths in turn, each when the one before gave no key. The
// module's own paths read the pickled payload's pieces; a path a program
// put in place of one gets the `bytes` the paths are documented to take,
// joined once for all of them (and checked as they are joined). No path
// runs once a path or the join found the payload changed: `_upload` starts
// again instead.
nb::object run_paths(nb::handle module, nb::handle self, nb::handle serialized,
                     nb::handle size, nb::handle timeout, nb::handle progress) {
    nb::object joined;
    auto run = [&](nb::handle method) -> nb::object {
        nb::object path = nb::getattr(self, method);
        nb::handle data = serialized;
        if (!is_own_path(path)) {
            if (!joined.is_valid()) joined = as_bytes(serialized);
            data = joined;
        }
        if (is_torn(serialized)) return nb::none();
        return support::call(path, data, size, timeout, progress);
    };
    nb::object key = nb::none();
    if (support::greater(size, global(module, name<"_DATA_MULTIPART_THRESHOLD">())))
        key = run(name<"_upload_multipart_to_r2">());
    if (key.is_none()) key = run(name<"_upload_direct_to_r2">());
    if (key.is_none()) key = run(name<"_upload_legacy">());
    return key;
}

// cloudpickle.dump(arg) into a pickled payload: the same bytes as
// cloudpickle.dumps(arg), with large buffers (an array's data) kept where
// they are instead of copied into one bytes object.
nb::object serialise(nb::handle arg) {
    nb::object payload = new_pickled_payload();
    py_method(import("cloudpickle"), "dump", arg, payload);
    return payload;
}

// How often `_upload` takes an argument that changed while it was uploaded
// (sent_check.hpp) before it leaves it in the call.
constexpr int kTornAttempts = 2;

// One upload of `arg`: serialised, hashed, looked up in the cache, else
// sent through the paths. `torn` tells that a path found the payload
// changed under it (and dropped what it stored).
Uploaded upload_once(nb::handle module, nb::handle self, nb::handle arg, nb::handle label,
                     bool& torn) {
    nb::object serialized = support::on_exception(
        [&] { return serialise(arg); },
        [&](nb::python_error& e) {
            log(module, name<"warning">(), "Cannot serialise arg for offload: %s", e.value());
            return nb::object();
        });
    if (!serialized.is_valid()) return no_key();

    // Hashed in place, with the GIL released, from one copy of each block;
    // whatever the paths then send is checked against the CRC taken here.
    PayloadBytes payload = payload_bytes(serialized);
    ContentDigest content = content_digest(payload.bytes);
    record_hashed_crc(serialized, content.crc);
    Py_ssize_t length = payload.bytes.size();
    nb::object size = nb::int_(length);
    nb::object cache = nb::getattr(self, name<"_upload_cache">());
    nb::object cached = support::get_or_none(cache, content.sha256);
    if (!cached.is_none()) {
        log(module, name<"debug">(), "Upload cache hit hash=%s → key=%s",
            content.sha256[nb::slice(0, 12, 1)], cached);
        return {cached, content.sha256, size};
    }

    nb::object timeout = nb::float_(std::max(300.0, static_cast<double>(length) / 262144.0));
    nb::object key = support::on_exception(
        [&] {
            import_httpx();
            nb::object progress = nb::none();
            nb::object factory = nb::getattr(self, name<"_progress_factory">());
            nb::object at_least = nb::getattr(self, name<"UPLOAD_PROGRESS_THRESHOLD">());
            if (!factory.is_none() && !support::less(size, at_least))
                support::ignoring_exceptions([&] { progress = py_call(factory, label, size); });
            return support::finally(
                [&] { return run_paths(module, self, serialized, size, timeout, progress); },
                [&] {
                    if (!progress.is_none()) close_quietly(progress);
                });
        },
        [&](nb::python_error& e) {
            log(module, name<"warning">(), "Data upload error: %s", redacted(self, e.value()));
            return nb::object();
        });
    torn = is_torn(serialized);
    if (!key.is_valid() || torn) return no_key();

    // A key that is not a non-empty string would name nothing: the
    // argument then stays in the call.
    if (!PyUnicode_Check(key.ptr()) || PyUnicode_GET_LENGTH(key.ptr()) == 0)
        return no_key();
    // A key this offloader holds for other content names that content: the
    // store answered with another upload's key. Left alone, not deleted.
    nb::object known = cached_digest(self, key);
    if (!known.is_none() && !known.equal(content.sha256)) {
        log(module, name<"warning">(),
            "%s: the store answered data key %s, which holds other content; "
            "the argument stays in the call",
            label, key);
        return no_key();
    }
    check(PyObject_SetItem(cache.ptr(), content.sha256.ptr(), key.ptr()));
    {
        support::LockGuard hold(nb::getattr(self, name<"_keys_lock">()));
        support::call_method(nb::getattr(self, name<"_pending_keys">()), name<"append">(),
                             key);
    }
    return {key, content.sha256, size};
}

// An argument that changed while it was uploaded is uploaded anew, pickled
// again: the program's other thread may be done with it by then. One that
// keeps changing stays in the call, as any argument whose upload failed.
Uploaded upload_value(nb::handle module, nb::handle self, nb::handle arg, nb::handle label) {
    for (int attempt = 1;; ++attempt) {
        bool torn = false;
        Uploaded up = upload_once(module, self, arg, label, torn);
        if (!torn) return up;
        if (attempt == kTornAttempts) {
            log(module, name<"warning">(),
                "%s: the argument changed while it was uploaded, %d times; it stays in the call",
                label, attempt);
            return no_key();
        }
        log(module, name<"debug">(),
            "%s: the argument changed while it was uploaded; uploading it again", label);
    }
}

// The program's alarm that goes off while arguments are pickled or sent is
// the program's: it ends the offload at once, never taken for a failed
// upload (which would try the next path, or leave the argument in the call).
nb::object offload_large_args(nb::handle module, nb::handle self, nb::handle func,
                              nb::handle call_args, nb::handle call_kwargs) {
    return support::watching_signals("ostrel.stowage", [&] {
        return offload_arguments(module, self, func, call_args, call_kwargs);
    });
}

nb::object upload(nb::handle module, nb::handle self, nb::handle arg, nb::handle label) {
    return support::watching_signals("ostrel.stowage",
                                     [&] { return upload_value(module, self, arg, label).key; });
}

}  // namespace

PyMethodDef offloader_methods[] = {
    OSTREL_METHOD(offload_large_args, "DataOffloader.offload_large_args", "func, args, kwargs",
                  R"(Upload a call's large arguments; return what to ship instead.

Each positional and keyword argument whose estimate_arg_size() reaches the
threshold is pickled with cloudpickle and uploaded, unless equal bytes were
uploaded before and not flushed (then their key is reused), and replaced by
None. Uploads run one after the other: a multipart upload when the payload
is larger than LUMBRA_DATA_MULTIPART_THRESHOLD_BYTES (parts of
LUMBRA_DATA_MULTIPART_PART_SIZE_BYTES, grown to keep at most 9000 parts,
LUMBRA_DATA_UPLOAD_CONCURRENCY in flight, each retried on 408, 429, 5xx,
transport errors and a wrong ETag up to LUMBRA_DATA_UPLOAD_MAX_RETRIES
attempts; its worker threads end before it returns, except after an
interrupt, which aborts the upload and goes on at once), else or after its
failure one presigned PUT, else the legacy upload. An upload fails when
the store's answer contradicts it (a completion's answer, or the legacy
upload's, naming another data key or another size; an answer that names
neither is a success), and its key is then deleted where it is the
upload's own. The presigned PUT's completion notice is best effort: one
refused or not answered leaves the key kept, and a store that then cannot
serve it fails the download. An argument whose upload fails stays in the
call; the failure is logged, not raised. An exception the program's own
signal handler raises meanwhile (a SIGALRM time-out) ends the offload and
is raised as it is, never taken for a failed upload. An
argument that changes while it is uploaded (another thread writing to it)
is dropped from the store and uploaded again; if it changes again, it
stays in the call.

Args:
    func: the function to be called remotely.
    args: its positional arguments.
    kwargs: its keyword arguments.

Returns:
    (wrapper, new_args, new_kwargs, data_keys). With nothing uploaded:
    func, args and kwargs themselves and an empty list. Otherwise ship the
    wrapper in place of func with new_args and new_kwargs: where the call
    runs it downloads each key from the data store (no API key sent;
    ostrel need not be installed there, it pickles by value), checks the
    size and SHA-256 of what it got, puts each value back and calls func.
    The wrapper raises ValueError for a download whose length or digest
    differs and for an invalid key, and for a failed download httpx's
    error of the same kind naming the data key (never the query of a
    presigned URL it was redirected to). data_keys lists the keys in
    argument order, to be passed to flush_keys() after the call has run.
    A key whose download found nothing (404) or other content is still in
    the offloader's cache: pass it to flush_keys() as well, so that the
    next call with that content uploads it anew.)"),
    OSTREL_SIGNED(Upload),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::stowage

// DataOffloader: the class, its construction, its API key and its pickled
// state. The class is a plain Python class whose state lives in the
// instance dictionary; its methods come from the files that hold them.

#include "prelude.hpp"
#include "parts.hpp"

#include "support/classes.hpp"
#include "support/py_lock.hpp"
#include "support/signature.hpp"

namespace ostrel::stowage {

namespace {

nb::object init(nb::handle module, nb::handle self, nb::handle api_url, nb::handle api_key,
                nb::handle size_threshold, nb::handle progress_factory) {
    nb::setattr(self, "api_url", api_url);
    nb::setattr(self, "api_key", api_key);
    nb::setattr(self, "_size_threshold",
                size_threshold.is_none() ? global(module, name<"_DEFAULT_SIZE_THRESHOLD">())
                                         : nb::borrow(size_threshold));
    nb::setattr(self, "_pending_keys", nb::list());
    nb::setattr(self, "_keys_lock", new_lock(module));
    nb::setattr(self, "_upload_cache", nb::dict());
    nb::setattr(self, "_progress_factory", progress_factory);
    return nb::none();
}

// `api_key` is a property over the instance dictionary, where the key is
// kept like every attribute: a key that cannot go into a header is refused
// when it is set (by the constructor, an unpickling, or a caller or subclass
// assigning it later), with a ValueError that does not show it. None is
// kept: a caller may set the key after construction.
nb::object instance_dict(nb::handle self) {
    return check(PyObject_GenericGetDict(self.ptr(), nullptr));
}

[[noreturn]] void no_api_key(nb::handle self) {
    support::raise(PyExc_AttributeError, "'%s' object has no attribute 'api_key'",
                   Py_TYPE(self.ptr())->tp_name);
}

nb::object get_api_key(nb::handle, nb::handle self) {
    PyObject* key = nullptr;
    check(PyDict_GetItemRef(instance_dict(self).ptr(), name<"api_key">().ptr(), &key));
    if (!key) no_api_key(self);
    return nb::steal(key);
}

nb::object set_api_key(nb::handle, nb::handle self, nb::handle key) {
    if (!key.is_none()) support::bearer_value(key);
    check(PyDict_SetItem(instance_dict(self).ptr(), name<"api_key">().ptr(), key.ptr()));
    return nb::none();
}

nb::object delete_api_key(nb::handle, nb::handle self) {
    nb::object dict = instance_dict(self);
    int removed = PyDict_PopString(dict.ptr(), "api_key", nullptr);
    check(removed);
    if (!removed) no_api_key(self);
    return nb::none();
}

PyMethodDef api_key_accessors[] = {
    OSTREL_METHOD(get_api_key, "DataOffloader.api_key", ""),
    OSTREL_METHOD(set_api_key, "DataOffloader.api_key", "key"),
    OSTREL_METHOD(delete_api_key, "DataOffloader.api_key", ""),
};

void add_api_key_property(nb::handle cls) {
    auto accessor = [&](PyMethodDef& def) {
        return check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
    };
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, "api_key",
                property(accessor(api_key_accessors[0]), accessor(api_key_accessors[1]),
                         accessor(api_key_accessors[2]),
                         "The API key, sent as the bearer token of the service's requests; "
                         "None or printable ASCII not ending in white space."));
}

// The lock is the process's own, and the API key is a secret: neither
// travels. A restored offloader finds its key in the environment.
nb::object getstate(nb::handle, nb::handle self) {
    nb::object state = check(PyDict_Copy(nb::getattr(self, "__dict__").ptr()));
    for (const char* key : {"_keys_lock", "api_key"})
        if (PyDict_PopString(state.ptr(), key, nullptr) < 0) throw nb::python_error();
    return state;
}

nb::object setstate(nb::handle module, nb::handle self, nb::handle state) {
    nb::object instance_dict = nb::getattr(self, "__dict__");
    py_method(instance_dict, name<"update">(), state);
    nb::object key = support::environ_get(module, name<"OSTREL_API_KEY">());
    if (!truthy(key)) key = support::environ_get(module, name<"LUMBRA_API_KEY">());
    nb::setattr(self, "api_key", truthy(key) ? key : nb::none());
    nb::setattr(self, "_keys_lock", new_lock(module));
    return nb::none();
}

}  // namespace

PyMethodDef offloader_state_methods[] = {
    OSTREL_METHOD(getstate, "DataOffloader.__getstate__", ""),
    OSTREL_METHOD(setstate, "DataOffloader.__setstate__", "state"),
    {nullptr, nullptr, 0, nullptr}};

void add_offloader_class(nb::handle module) {
    static PyMethodDef init_def =
        OSTREL_DEF(init, "DataOffloader.__init__",
                   "self, api_url, api_key, size_threshold=None, progress_factory=None");
    nb::dict body;
    body["__doc__"] = nb::str(R"(Uploads large call arguments to the service's data store and deletes
them afterwards.

Args:
    api_url: the service's API base URL; each request goes to it followed
        by "/v1/data/...", so give it without a trailing "/".
    api_key: the API key, sent only as the bearer Authorization header of
        the uploads and deletions (never by the remote wrapper, never
        logged).
    size_threshold: bytes; an argument whose estimate_arg_size() is at
        least this goes to the store. None: 50 MiB (52428800).
    progress_factory: called as progress_factory(label, size) for each
        upload of 5 MiB or more (UPLOAD_PROGRESS_THRESHOLD, pickled size);
        what it returns gets update(bytes_sent) as the upload goes on and
        close() once at its end. It may return None. Errors it or its
        object raise are ignored.

The constructor contacts nothing. It refuses (ValueError, without showing
the key) an api_key other than None that cannot go into an HTTP header:
one holding a character other than printable ASCII (a line break from a
key file among them) or ending in white space; so does any later
assignment of api_key. An instance keeps the data keys it uploaded and
has not flushed yet, and a cache from each payload's SHA-256 to its key,
so equal payloads go up once. It may be used from several threads. A
pickled offloader leaves out its API key; an unpickled one takes the key
from OSTREL_API_KEY, else LUMBRA_API_KEY. Keys of an offloader dropped
without a flush stay in the store.)");
    body["UPLOAD_PROGRESS_THRESHOLD"] = nb::int_(5242880);
    nb::object cls = support::make_class(module, "DataOffloader", nb::make_tuple(), body);
    support::add_init(module, cls, &init_def);
    for (PyMethodDef* table : {offloader_state_methods, offloader_methods, direct_methods, multipart_methods,
                               legacy_methods, flush_methods})
        support::add_self_methods(cls, table);
    add_api_key_property(cls);
    nb::setattr(module, "DataOffloader", cls);
}

}  // namespace ostrel::stowage

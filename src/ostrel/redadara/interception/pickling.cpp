// How the function and method wrappers pickle. The standard pickler (and
// multiprocessing's, and copy) takes them by reference, as it takes the
// plain function: a child process finds the module's binding, and the
// pickle needs nothing but the standard library to load. cloudpickle, which
// ships a program's functions by value to a worker that has no `ostrel`,
// gets the plain function wrapped in `_identity` instead, through a reducer
// in its own dispatch table, which it consults before `__reduce_ex__` and
// the standard pickler never sees.

#include "prelude.hpp"
#include "core/records.hpp"
#include "interception/pickling.hpp"

namespace ostrel::redadara {

namespace {

nb::object reduce_to_identity(nb::handle func) {
    return nb::make_tuple(global(method_module(), name<"_identity">()), nb::make_tuple(func));
}

PyObject* cloudpickle_reduce(PyObject*, PyObject* wrapper) {
    return support::guarded([&] {
        nb::object plain = plain_function_of(wrapper);
        if (!plain.is_valid())
            support::raise(PyExc_TypeError, "cannot reduce %R as a wrapper", wrapper);
        return reduce_to_identity(plain);
    });
}

PyMethodDef cloudpickle_reduce_def = {"_cloudpickle_reduce", cloudpickle_reduce, METH_O, nullptr};

// Whether cloudpickle ships a functools cache's function by value, by the
// rule it applies to functions: the cache is not found under its module and
// name among the loaded modules (the main script, a local one), or its
// module (or a package above it) is registered for pickling by value.
bool travels_by_value(nb::handle cache, nb::handle cloudpickle) {
    nb::object module_name = attr_or(cache, name<"__module__">(), Py_None);
    nb::object qualname = attr_or(cache, name<"__qualname__">(), Py_None);
    if (!PyUnicode_Check(module_name.ptr()) || module_name.equal(nb::str("__main__"))) return true;
    nb::object named = named_object(module_name, qualname);
    if (!named.is_valid() || !named.is(cache)) return true;
    nb::object registry = call_method(cloudpickle, name<"list_registry_pickle_by_value">());
    for (nb::object part = module_name;;) {
        if (contains(registry, part)) return true;
        nb::object split = call_method(part, name<"rpartition">(), name<".">());
        nb::object parent = nb::borrow(split)[0];
        if (!truthy(parent)) return false;
        part = parent;
    }
}

// How a functools cache (lru_cache, cache) travels with cloudpickle: as its
// function does. Where that goes by value (a cache of the program's own),
// the cache is rebuilt around it where it is loaded, with its parameters,
// attributes and an empty cache; any other goes by reference, as its own
// reduction gives it. Without this, cloudpickle names a cache of the main
// script by reference, which no worker can load.
PyObject* cache_reduce(PyObject*, PyObject* cache) {
    return support::guarded([&]() -> nb::object {
        nb::object functools = loaded_module(method_module(), name<"functools">());
        nb::object cloudpickle = loaded_module(method_module(), name<"cloudpickle">());
        nb::object wrapped = support::optional_attr(cache, name<"__wrapped__">());
        nb::object dictionary = support::optional_attr(cache, name<"__dict__">());
        if (functools.is_none() || cloudpickle.is_none() || !wrapped.is_valid() ||
            !dictionary.is_valid() || !PyDict_Check(dictionary.ptr()) ||
            !travels_by_value(cache, cloudpickle))
            return call_method(cache, name<"__reduce__">());
        nb::object parameters = call_method(cache, name<"cache_parameters">());
        nb::object arguments =
            nb::make_tuple(wrapped, parameters["maxsize"], parameters["typed"],
                           nb::getattr(functools, name<"_CacheInfo">()));
        return nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(cache))), arguments,
                              check(PyDict_Copy(dictionary.ptr())));
    });
}

PyMethodDef cache_reduce_def = {"_cache_reduce", cache_reduce, METH_O, nullptr};

}  // namespace

nb::object named_object(nb::handle module_name, nb::handle qualname) {
    if (!PyUnicode_Check(module_name.ptr()) || !PyUnicode_Check(qualname.ptr())) return {};
    nb::object obj = loaded_module(method_module(), module_name);
    if (obj.is_none()) return {};
    for (nb::handle part : call_method(qualname, name<"split">(), name<".">())) {
        if (name<"<locals>">().equal(part)) return {};
        obj = support::optional_attr(obj, part);
        if (!obj.is_valid()) return {};
    }
    return obj;
}

nb::object reduce_by_reference(nb::handle wrapper, nb::handle plain, nb::handle module_name,
                               nb::handle qualname, bool own_names) {
    nb::object named = named_object(module_name, qualname);
    bool ours = named.is_valid() &&
                (named.is(wrapper) || named.is(plain) || plain_function_of(named).is(plain));
    if (!ours) {
        // copy.copy gives a function back as it is; pickle saves the plain
        // function before it could ever be called, and fails for it as for
        // the plain function (a local one, one no longer bound by its name).
        return nb::make_tuple(nb::getattr(nb::module_::import_("copy"), "copy"), nb::make_tuple(plain));
    }
    if (named.is(wrapper) && own_names) return nb::borrow(qualname);
    nb::object path = check(PyUnicode_FromFormat("%U:%U", module_name.ptr(), qualname.ptr()));
    return nb::make_tuple(nb::getattr(nb::module_::import_("pkgutil"), "resolve_name"), nb::make_tuple(path));
}

void adopt_cloudpickle() {
    support::ignoring_exceptions([&] {
        nb::object cloudpickle = loaded_module(method_module(), name<"cloudpickle">());
        // Absent, blocked (None) or still being imported: nothing to adopt.
        if (cloudpickle.is_none()) return;
        nb::object pickler = support::optional_attr(cloudpickle, name<"Pickler">());
        if (!pickler.is_valid()) return;
        nb::object table = support::optional_attr(pickler, name<"dispatch_table">());
        // Each table once: a reloaded cloudpickle has a table of its own.
        PyObject*& adopted = module_state.cloudpickle_table;
        if (!table.is_valid() || table.is(adopted)) return;
        for (PyTypeObject* type : {module_state.callable_type, module_state.method_type}) {
            nb::handle key = reinterpret_cast<PyObject*>(type);
            if (contains(table, key)) continue;  // a reducer of the program's own stays
            nb::object reducer =
                check(PyCFunction_NewEx(&cloudpickle_reduce_def, nullptr, nullptr));
            check(PyObject_SetItem(table.ptr(), key.ptr(), reducer.ptr()));
        }
        nb::object functools = loaded_module(method_module(), name<"functools">());
        nb::object cache_type = functools.is_none()
                                    ? nb::object()
                                    : support::optional_attr(functools, name<"_lru_cache_wrapper">());
        if (cache_type.is_valid() && PyType_Check(cache_type.ptr()) && !contains(table, cache_type)) {
            nb::object reducer = check(PyCFunction_NewEx(&cache_reduce_def, nullptr, nullptr));
            check(PyObject_SetItem(table.ptr(), cache_type.ptr(), reducer.ptr()));
        }
        Py_XSETREF(adopted, table.release().ptr());
    });
}

}  // namespace ostrel::redadara

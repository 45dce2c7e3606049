// Whether a call's payload can be serialised: a cheap scan for objects of a
// few well-known unpicklable types in the closure and among the arguments,
// then one trial serialisation per argument type signature, whose verdict
// holds for every later call with the same signature. The trial writes to a
// file that keeps nothing.

#include "analysis/call_values.hpp"
#include "analysis/verdict_cache.hpp"
#include "interception/pickling.hpp"
#include "methods.hpp"
#include "parts.hpp"
#include "prelude.hpp"
#include "remote/reply/transport_warnings.hpp"
#include "support/program_signal.hpp"

namespace ostrel::redadara {

namespace {

nb::handle type_of(nb::handle obj) { return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())); }

nb::object import(const char* module_name) { return check(PyImport_ImportModule(module_name)); }

nb::object unpicklable_types(nb::handle module) {
    nb::object known = global(module, name<"_UNPICKLABLE_TYPES">());
    if (!known.is_none()) return known;
    // Each guarded step leaves its types out when it fails.
    using support::ignoring_exceptions;
    nb::list types;
    ignoring_exceptions([&] { types.append(nb::getattr(import("io"), "IOBase")); });
    ignoring_exceptions([&] { types.append(nb::getattr(import("socket"), "socket")); });
    ignoring_exceptions([&] { types.append(nb::getattr(import("sqlite3"), "Connection")); });
    ignoring_exceptions([&] {
        nb::object threading = global(module, name<"threading">());
        types.append(type_of(nb::getattr(threading, "Lock")()));
        types.append(type_of(nb::getattr(threading, "RLock")()));
    });
    nb::object found = nb::tuple(types);
    check(PyObject_SetAttr(module.ptr(), name<"_UNPICKLABLE_TYPES">().ptr(), found.ptr()));
    return found;
}

using UnpicklableTypes = support::Signed<"_unpicklable_types", "", unpicklable_types>;

nb::object types_global(nb::handle module) {
    support::GlobalFunction<UnpicklableTypes> types(module);
    if (types.own()) {
        nb::object known = global(module, name<"_UNPICKLABLE_TYPES">());
        if (!known.is_none()) return known;
    }
    return types();
}

// The argument type signature: the type name of each positional argument,
// then (keyword, type name) pairs in keyword order.
nb::object type_signature(nb::handle args, nb::handle kwargs) {
    auto type_name = [](PyObject* value) { return check(PyType_GetName(Py_TYPE(value))); };
    nb::object positional =
        PyTuple_CheckExact(args.ptr()) ? nb::borrow(args) : check(PySequence_Tuple(args.ptr()));
    Py_ssize_t count = PyTuple_GET_SIZE(positional.ptr());
    nb::object keys;
    if (!PyDict_CheckExact(kwargs.ptr()) || PyDict_GET_SIZE(kwargs.ptr())) {
        keys = check(PySequence_List(kwargs.ptr()));
        check(PyList_Sort(keys.ptr()));
    }
    Py_ssize_t named = keys.is_valid() ? PyList_GET_SIZE(keys.ptr()) : 0;
    nb::object signature = check(PyTuple_New(count + named));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(signature.ptr(), i,
                         type_name(PyTuple_GET_ITEM(positional.ptr(), i)).release().ptr());
    for (Py_ssize_t i = 0; i < named; ++i) {
        nb::handle key = PyList_GET_ITEM(keys.ptr(), i);
        nb::object value = check(PyObject_GetItem(kwargs.ptr(), key.ptr()));
        PyTuple_SET_ITEM(signature.ptr(), count + i,
                         nb::make_tuple(key, type_name(value.ptr())).release().ptr());
    }
    return signature;
}

// A file that keeps nothing, for the trial: it asks only whether pickling
// succeeds, and the pickler hands a large buffer (an array's data) to
// `write` as it is, so the trial copies none of it.
nb::object discarding_file() {
    static PyMethodDef discard = {
        "write", [](PyObject*, PyObject*) -> PyObject* { Py_RETURN_NONE; }, METH_O, nullptr};
    nb::object write = check(PyCFunction_New(&discard, nullptr));
    nb::object file = nb::getattr(import("types"), "SimpleNamespace")();
    nb::setattr(file, "write", write);
    return file;
}

}  // namespace

nb::object fast_unpicklable(nb::handle module, nb::handle, nb::handle func, nb::handle call_args,
                            nb::handle call_kwargs) {
    nb::object types = types_global(module);
    if (!truthy(types)) return nb::none();
    nb::object cells = support::attr_or(func, name<"__closure__">(), Py_None);
    if (truthy(cells)) {
        for (nb::handle cell : cells) {
            nb::object contents;
            try {
                contents = nb::getattr(cell, name<"cell_contents">());
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;  // an empty cell
                continue;
            }
            if (instance_of(contents, types)) return nb::borrow(name<"closure">());
        }
    }
    bool found = any_call_value(call_args, call_kwargs,
                                [&](nb::handle value) { return instance_of(value, types); });
    return found ? nb::borrow(name<"arg">()) : nb::object(nb::none());
}

nb::object picklable(nb::handle module, nb::handle self, nb::handle call_args,
                     nb::handle call_kwargs) {
    nb::object signature = type_signature(call_args, call_kwargs);
    // The trial pickles every argument, which takes its time: the program's
    // alarm going off meanwhile is the program's, and no verdict. What the
    // pickling warns is not the program's either.
    return cached_in(nb::getattr(self, name<"_pickle_cache">()), signature, [&] {
        TransportWarnings quiet(module);
        return support::watching_signals("ostrel.redadara", [&] {
            return support::on_exception(
                [&] {
                    nb::object payload = nb::make_tuple(call_args, call_kwargs);
                    nb::object cloudpickle = import("cloudpickle");
                    // Wrappers among the arguments are tried as they will travel.
                    adopt_cloudpickle();
                    support::call_method(cloudpickle, name<"dump">(), payload, discarding_file());
                    return nb::object(nb::bool_(true));
                },
                [] { return nb::object(nb::bool_(false)); });
        });
    });
}

PyMethodDef picklability_functions[] = {
    OSTREL_SIGNED(UnpicklableTypes),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef monitor_picklability_methods[] = {
    OSTREL_SIGNED(methods::FastUnpicklable),
    OSTREL_SIGNED(methods::Picklable),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

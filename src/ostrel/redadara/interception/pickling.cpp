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
        Py_XSETREF(adopted, table.release().ptr());
    });
}

}  // namespace ostrel::redadara

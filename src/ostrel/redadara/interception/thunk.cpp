// The thunk type: a wrapped call's local run, callable with no arguments
// and any number of times, each with fresh copies of the keyword arguments.

#include "prelude.hpp"
#include "interception/thunk.hpp"

#include "support/slot_types.hpp"

namespace ostrel::redadara {

namespace {

// The wrapper that made it, and the call's arguments.
using Thunk = support::SlotObject<"_owner", "_args", "_kwargs">;

// A fresh copy of the keyword arguments, or none at all when there are none.
nb::object fresh_kwargs(PyObject* self) {
    nb::object kwargs = Thunk::get<"_kwargs">(self);
    // A null object means no keywords, which PyObject_Call accepts. The size macro does not check
    // its operand, so `_kwargs` must be a dict.
    if (!PyDict_GET_SIZE(kwargs.ptr())) return nb::object();
    // The called object may receive this dict itself and change it; the copy keeps such a change
    // from the next run. It is shallow, so the values are shared between runs.
    return check(PyDict_Copy(kwargs.ptr()));
}

void refuse_arguments(Py_ssize_t nargs, PyObject* kwnames) {
    // The macro strips the offset flag from the count. Keywords count too: thunk(1, x=2) reports 2
    // given.
    Py_ssize_t given = PyVectorcall_NARGS(nargs) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (given) support::raise(PyExc_TypeError, "thunk() takes 0 positional arguments but %zd were given", given);
}

PyObject* run_function(PyObject* self, PyObject* const*, size_t nargs, PyObject* kwnames) {
    return support::guarded([&] {
        refuse_arguments(nargs, kwnames);
        // Read on each run, so an `_original` rebound on the wrapper is what the next run calls.
        nb::object original = nb::getattr(Thunk::get<"_owner">(self), name<"_original">());
        nb::object args = Thunk::get<"_args">(self);
        nb::object kwargs = fresh_kwargs(self);
        return check(PyObject_Call(original.ptr(), args.ptr(), kwargs.ptr()));
    });
}

PyObject* run_method(PyObject* self, PyObject* const*, size_t nargs, PyObject* kwnames) {
    return support::guarded([&] {
        refuse_arguments(nargs, kwnames);
        nb::object bound = Thunk::get<"_owner">(self);
        nb::object func = nb::getattr(bound, name<"_func">());
        nb::object obj = nb::getattr(bound, name<"_obj">());
        // The instance is put in front here, so `_args` must not hold it already: `_args` of (1,
        // 2) becomes (obj, 1, 2).
        nb::object args = nb::make_tuple(obj) + Thunk::get<"_args">(self);
        nb::object kwargs = fresh_kwargs(self);
        return check(PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()));
    });
}

nb::object make(vectorcallfunc run, nb::handle owner_, nb::handle args, nb::handle kwargs) {
    nb::object thunk = check(module_state.thunk_type->tp_alloc(module_state.thunk_type, 0));
    // Both kinds of thunk share one type; this per-instance entry alone decides whether a call
    // goes to run_function or run_method.
    Thunk::of(thunk.ptr())->vectorcall = run;
    Thunk::set<"_owner">(thunk.ptr(), owner_);
    Thunk::set<"_args">(thunk.ptr(), args);
    Thunk::set<"_kwargs">(thunk.ptr(), kwargs);
    return thunk;
}

// Refuses construction from Python. make() is not affected, since it allocates through tp_alloc
// and never reaches tp_init.
int no_init(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "thunks are made by the wrappers");
    return -1;
}

}  // namespace

nb::object function_thunk(nb::handle owner_, nb::handle args, nb::handle kwargs) {
    return make(run_function, owner_, args, kwargs);
}

nb::object method_thunk(nb::handle owner_, nb::handle args, nb::handle kwargs) {
    return make(run_method, owner_, args, kwargs);
}

void add_thunk_type(nb::handle module) {
    nb::object type = support::make_slot_type<Thunk, run_function>(
        module, "ostrel.redadara.thunk", {{Py_tp_init, reinterpret_cast<void*>(no_init)}});
    // The reference is released into the module state and kept there. make() allocates from it, so
    // this must have run before the first thunk is made.
    module_state.thunk_type = reinterpret_cast<PyTypeObject*>(type.release().ptr());
}

}  // namespace ostrel::redadara

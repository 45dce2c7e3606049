// The reply of a remote run is pickled on the worker by cloudpickle, which
// ships the program's classes and functions by value. Loaded as cloudpickle
// loads it, a class the program already has would be built again as a
// skeleton (running its metaclass and every __init_subclass__: registries
// grow) and then have the worker's attributes written into the program's
// own class; a function would come back as a copy. Here cloudpickle's
// reconstructors are intercepted: a class cloudpickle tracks as one this
// process sent, and a function found under the same module, name and code,
// come back as the program's own objects, and their state is not set.
// Anything the program does not have yet (made on the worker) is built as
// cloudpickle builds it.

#include "remote/reply/reply.hpp"

#include "prelude.hpp"
#include "interception/pickling.hpp"
#include "remote/reply/reached_places.hpp"
#include "remote/reply/set_order.hpp"
#include "remote/run/remote_run.hpp"
#include "support/classes.hpp"
#include "support/self_methods.hpp"

namespace ostrel::redadara {

namespace {

// cloudpickle's reconstructors and state setters that a reply may name.
enum class Kind { skeleton_class, skeleton_enum, function, class_state, function_state };

struct Intercepted {
    const char* name;
    Kind kind;
};

constexpr Intercepted kIntercepted[] = {
    {"_make_skeleton_class", Kind::skeleton_class}, {"_make_skeleton_enum", Kind::skeleton_enum},
    {"_make_function", Kind::function},             {"_class_setstate", Kind::class_state},
    {"_enum_setstate", Kind::class_state},          {"_function_setstate", Kind::function_state},
};

// The class cloudpickle tracks under `tracker_id` in this process (the
// module of `original` keeps the table), else null.
nb::object tracked_class(nb::handle original, nb::handle tracker_id) {
    nb::object globals = support::optional_attr(original, name<"__globals__">());
    if (!globals.is_valid() || tracker_id.is_none()) return nb::object();
    nb::object tracker = support::dict_entry(globals, nb::str("_DYNAMIC_CLASS_TRACKER_BY_ID"));
    if (!tracker.is_valid()) return nb::object();
    nb::object found = call_method(tracker, name<"get">(), tracker_id);
    return found.is_none() ? nb::object() : found;
}

// The program's function that a reply's `_make_function(code, globals,
// ...)` stands for: the binding of its module and qualified name whose
// code (a wrapper's function's) is equal to the reply's.
nb::object own_function(nb::handle code, nb::handle globals) {
    if (!PyCode_Check(code.ptr()) || !PyDict_Check(globals.ptr())) return nb::object();
    nb::object module_name = support::dict_entry(globals, name<"__name__">());
    if (!module_name.is_valid()) return nb::object();
    nb::object found;
    support::ignoring_exceptions(
        [&] { found = named_object(module_name, nb::getattr(code, "co_qualname")); });
    if (!found.is_valid()) return found;
    nb::object plain = plain_function_of(found);
    nb::object own_code = attr_or(plain.is_valid() ? plain : found, name<"__code__">(), Py_None);
    return !own_code.is_none() && own_code.equal(code) ? found : nb::object();
}

// partial(reconstruct, kind, resolved, original)(*args): `resolved` holds
// the ids of what this load took from the program.
PyObject* reconstruct(PyObject*, PyObject* const* argv, Py_ssize_t argc) {
    return support::guarded([&]() -> nb::object {
        if (argc < 3) support::raise(PyExc_TypeError, "reconstruct needs kind, resolved, original");
        auto kind = static_cast<Kind>(PyLong_AsLong(argv[0]));
        nb::handle resolved(argv[1]), original(argv[2]);
        PyObject* const* args = argv + 3;
        Py_ssize_t nargs = argc - 3;
        auto as_built = [&] { return check(PyObject_Vectorcall(original.ptr(), args, nargs, nullptr)); };
        auto take = [&](nb::object own) {
            support::set_add(resolved, support::id_of(own));
            return own;
        };
        switch (kind) {
            case Kind::skeleton_class:  // (type_constructor, name, bases, type_kwargs, tracker_id, extra)
            case Kind::skeleton_enum: {  // (bases, name, qualname, members, module, tracker_id, extra)
                Py_ssize_t at = kind == Kind::skeleton_class ? 4 : 5;
                if (nargs > at)
                    if (nb::object own = tracked_class(original, nb::handle(args[at])); own.is_valid())
                        return take(own);
                return as_built();
            }
            case Kind::function:  // (code, globals, name, argdefs, closure)
                if (nargs >= 2)
                    if (nb::object own = own_function(nb::handle(args[0]), nb::handle(args[1]));
                        own.is_valid())
                        return take(own);
                return as_built();
            case Kind::class_state:
            case Kind::function_state:  // (obj, state)
                if (nargs >= 1 && contains(resolved, support::id_of(nb::handle(args[0]))))
                    return nb::borrow(args[0]);
                return as_built();
        }
        return as_built();
    });
}

[[noreturn]] void not_a_reference(nb::handle pid) {
    nb::object error = nb::getattr(nb::module_::import_("pickle"), name<"UnpicklingError">());
    support::raise(error.ptr(), "a reply names %R, which is none of the call's objects", pid.ptr());
}

PyMethodDef reconstruct_def = {"_reconstruct",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reconstruct)),
                               METH_FASTCALL, nullptr};

// numpy's loader of an array whose bytes travel out of band, under the
// names numpy 2 and numpy 1 pickle it by.
bool numpy_frombuffer(nb::handle module_name, nb::handle qualname) {
    return nb::borrow(qualname).equal(nb::str("_frombuffer")) &&
           (nb::borrow(module_name).equal(nb::str("numpy._core.numeric")) ||
            nb::borrow(module_name).equal(nb::str("numpy.core.numeric")));
}

nb::object find_class(nb::handle, nb::handle self, nb::handle module_name, nb::handle qualname) {
    nb::object base = nb::getattr(nb::module_::import_("pickle"), name<"Unpickler">());
    nb::object original = nb::getattr(base, name<"find_class">())(self, module_name, qualname);
    bool frombuffer = numpy_frombuffer(module_name, qualname);
    if (!frombuffer && !truthy(call_method(module_name, name<"startswith">(), nb::str("cloudpickle"))))
        return original;
    nb::object partial = nb::getattr(nb::module_::import_("functools"), name<"partial">());
    // An array ends owning its memory: the one a transport received its
    // bytes into, else a copy (remote_run.py's owned_frombuffer).
    if (frombuffer)
        return partial(nb::getattr(remote_run(), "owned_frombuffer"), original,
                       nb::getattr(self, "_taken"));
    for (const Intercepted& entry : kIntercepted) {
        if (!nb::borrow(qualname).equal(nb::str(entry.name))) continue;
        nb::object fn = check(PyCFunction_New(&reconstruct_def, nullptr));
        return partial(fn, nb::int_(static_cast<int>(entry.kind)),
                       nb::getattr(self, name<"_resolved">()), original);
    }
    return original;
}

// A set the reply sends with its order, ("set", members, table size,
// slots or None):
// built once however often the reply names it (the same id each time).
nb::object sent_set(nb::handle self, nb::handle pid) {
    nb::object built = nb::getattr(self, "_sets");
    nb::object key = support::id_of(pid);
    nb::object known = support::dict_entry(built, key);
    if (known.is_valid()) return nb::borrow(known)[1];
    if (PyTuple_GET_SIZE(pid.ptr()) != 4) not_a_reference(pid);
    nb::object made = ordered_set(nb::borrow(pid)[1], nb::borrow(pid)[2], nb::borrow(pid)[3]);
    // The id is kept alive with it: the id of a dropped one may come again.
    check(PyDict_SetItem(built.ptr(), key.ptr(), nb::make_tuple(pid, made).ptr()));
    return made;
}

// An array of the reply's own that numpy's pickling alone would not bring
// back whole (remote_run.py's array_id): ("array", data, class, state), or
// with `small` ("small array", bytes, dtype name, order, *shape).
nb::object sent_array(nb::handle self, nb::handle pid, bool small) {
    Py_ssize_t size = PyTuple_GET_SIZE(pid.ptr());
    if (small ? size < 4 : size != 4) not_a_reference(pid);
    nb::object rest = check(PyTuple_GetSlice(pid.ptr(), 1, size));
    nb::object made = check(PyObject_Call(
        nb::getattr(remote_run(), small ? name<"small_array">() : name<"arrived_array">()).ptr(),
        rest.ptr(), nullptr));
    check(PyList_Append(nb::getattr(self, name<"_arrays">()).ptr(), made.ptr()));
    return made;
}

// ("array again", its number): an array of the reply's own (sent_array)
// that the reply holds once more.
nb::object array_again(nb::handle self, nb::handle pid) {
    nb::object arrays = nb::getattr(self, name<"_arrays">());
    PyObject* number = PyTuple_GET_SIZE(pid.ptr()) == 2 ? PyTuple_GET_ITEM(pid.ptr(), 1) : nullptr;
    Py_ssize_t i = number && PyLong_CheckExact(number) ? PyLong_AsSsize_t(number) : -1;
    if (i == -1 && PyErr_Occurred()) PyErr_Clear();  // beyond any number of arrays
    if (i < 0 || i >= PyList_GET_SIZE(arrays.ptr())) not_a_reference(pid);
    return nb::borrow(PyList_GET_ITEM(arrays.ptr(), i));
}

nb::object persistent_load(nb::handle module, nb::handle self, nb::handle pid) {
    if (PyTuple_Check(pid.ptr()) && PyTuple_GET_SIZE(pid.ptr())) {
        nb::object kind = nb::borrow(pid)[0];
        // Told apart once, by interned names: a reply may hold an array id
        // for each of many small arrays.
        if (kind.equal(name<"set">())) return sent_set(self, pid);
        if (kind.equal(name<"array again">())) return array_again(self, pid);
        bool small = kind.equal(name<"small array">());
        if (small || kind.equal(name<"array">())) return sent_array(self, pid, small);
        // A view of one of the call's own arrays: that array is not resized
        // by the write-back, which would leave the view over freed memory.
        if (kind.equal(name<"view">()) && PyTuple_GET_SIZE(pid.ptr()) > 1 &&
            PyLong_CheckExact(nb::borrow(pid)[1].ptr())) {
            nb::object viewed = support::dict_entry(nb::getattr(self, name<"_objects">()),
                                                    nb::borrow(pid)[1]);
            if (viewed.is_valid()) support::set_add(nb::getattr(self, "_viewed"), support::id_of(viewed));
        }
    }
    // An object of the state the call reaches, by its place there.
    if (PyTuple_Check(pid.ptr()))
        return placed_object(module, nb::getattr(self, "_call"),
                             nb::getattr(self, name<"_objects">()), pid);
    nb::object found = support::dict_entry(nb::getattr(self, name<"_objects">()), pid);
    if (found.is_valid()) return found;
    not_a_reference(pid);
}

PyMethodDef unpickler_methods[] = {
    OSTREL_METHOD(find_class, "_ReplyUnpickler.find_class", "module, name"),
    OSTREL_METHOD(persistent_load, "_ReplyUnpickler.persistent_load", "pid"),
    {nullptr, nullptr, 0, nullptr},
};

// pickle.Unpickler with the methods above; made at the first reply.
nb::handle unpickler_class() {
    if (!module_state.reply_unpickler) {
        nb::object base = nb::getattr(nb::module_::import_("pickle"), name<"Unpickler">());
        nb::object cls = support::make_class(nb::handle(method_module()), "_ReplyUnpickler",
                                             nb::make_tuple(base), nb::dict());
        support::add_self_methods(cls, unpickler_methods);
        // Another thread may have made one meanwhile: the first one stays.
        if (!module_state.reply_unpickler) module_state.reply_unpickler = cls.release().ptr();
    }
    return module_state.reply_unpickler;
}

}  // namespace

nb::object load_reply(nb::handle payload, nb::handle buffers, nb::handle refs, nb::handle call) {
    nb::object file = nb::getattr(nb::module_::import_("io"), name<"BytesIO">())(payload);
    nb::object unpickler = unpickler_class()(file, nb::arg("buffers") = buffers);
    nb::setattr(unpickler, name<"_objects">(), nb::getattr(refs, "objects"));
    nb::setattr(unpickler, "_call", call);
    nb::setattr(unpickler, name<"_resolved">(), nb::set());
    nb::setattr(unpickler, "_sets", nb::dict());
    nb::setattr(unpickler, "_arrays", nb::list());
    nb::setattr(unpickler, "_taken", nb::set());
    nb::object viewed = nb::set();
    nb::setattr(unpickler, "_viewed", viewed);
    nb::object loaded = call_method(unpickler, name<"load">());
    nb::setattr(refs, "viewed", viewed);
    return loaded;
}

}  // namespace ostrel::redadara

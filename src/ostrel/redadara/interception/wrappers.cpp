// The wrappers through which a program's calls reach the dispatcher:
// `_RedadaraCallable` in place of a function, `_BoundRedadara` for a
// monitored bound method, and the call site they share with the method
// descriptor `_RedadaraMethod` (method_descriptor.cpp).

#include <array>
#include <vector>

#include "prelude.hpp"
#include "interception/call_site.hpp"
#include "interception/pickling.hpp"
#include "interception/sig_key.hpp"
#include "interception/thunk.hpp"
#include "interception/wrapper_objects.hpp"
#include "decision/dispatch.hpp"
#include "core/replacements.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

// The positional arguments as a tuple and the keywords as a new dict.
// (first, *args) when `first` is given, else args.
nb::object args_tuple(PyObject* const* args, Py_ssize_t nargs, PyObject* first = nullptr) {
    // The arguments shift by one when `first` is given: with two arguments the tuple has three
    // places and args[0] goes to index 1.
    Py_ssize_t lead = first ? 1 : 0;
    nb::object tuple = check(PyTuple_New(lead + nargs));
    // PyTuple_SET_ITEM steals a reference while the vector only lends its own, hence the new
    // reference for each item.
    if (first) PyTuple_SET_ITEM(tuple.ptr(), 0, Py_NewRef(first));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(tuple.ptr(), lead + i, Py_NewRef(args[i]));
    return tuple;
}

// Keyword values follow the positional ones in the vector: for f(1, 2, x=3), nargs is 2 and the
// value of x is args[2]. Without keywords the result is an empty dict, not null.
nb::object kwargs_dict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    nb::dict kwargs;
    if (kwnames)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            check(PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
    return kwargs;
}

// The monitor when it is running, else null: wrappers call straight
// through before `start()` and after `stop()`. `unreplaced` receives the
// monitor's dictionary while nothing was replaced (see
// unreplaced_monitor_dict), from which `_running` is then read.
nb::object running_monitor(nb::handle monitor, nb::object& unreplaced) {
    if (monitor.is_none()) return nb::object();
    unreplaced = unreplaced_monitor_dict(monitor);
    PyObject* running = nullptr;
    // A missing key leaves `running` null and the ordinary attribute lookup below decides. A found
    // value comes as a new reference, which is why it is stolen there.
    if (unreplaced.is_valid()) check(PyDict_GetItemRef(unreplaced.ptr(), name<"_running">().ptr(), &running));
    nb::object flag = running ? nb::steal(running) : nb::getattr(monitor, name<"_running">());
    return truthy(flag) ? nb::borrow(monitor) : nb::object();
}

// ---- _RedadaraCallable ----

nb::object callable_init(nb::handle module, nb::handle self, nb::handle original,
                         nb::handle monitor) {
    Callable::set<"_original">(self.ptr(), original);
    Callable::set<"_monitor">(self.ptr(), monitor);
    // The key is computed once here and handed to the dispatcher on later calls, rather than
    // computed for each call.
    Callable::set<"_sig">(self.ptr(), sig_key(module, original));
    nb::setattr(self, name<"__wrapped__">(), original);
    // Callables without a `__name__`, such as functools.partial objects, are labelled "func", and
    // the label also stands in for a missing `__qualname__`.
    nb::object label = attr_or(original, name<"__name__">(), nb::str("func"));
    nb::setattr(self, name<"__name__">(), label);
    nb::setattr(self, name<"__qualname__">(), attr_or(original, name<"__qualname__">(), label));
    nb::setattr(self, name<"__module__">(), attr_or(original, name<"__module__">(), Py_None));
    nb::setattr(self, name<"__doc__">(), attr_or(original, name<"__doc__">(), Py_None));
    nb::setattr(self, name<"_redadara_wrapped">(), Py_True);
    // Repeated for each wrapper, because cloudpickle may be loaded after earlier wrappers were
    // made; callable_reduce tries again for the same reason.
    adopt_cloudpickle();
    return nb::none();
}

using CallableInit =
    support::Method<"_RedadaraCallable.__init__", "original, monitor", callable_init>;

// Tries the kept reading first. If it says the monitor is not running, the original is called
// straight away; if it is direct, the call is dispatched from it. In the remaining cases (no
// monitor, no reading to keep, or one that is not direct) control falls through to the full road,
// which reads the monitor again.
PyObject* callable_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return support::guarded([&] {
        // Lives until the lambda returns, so it covers the dispatch and the original's own run,
        // where nested wrapped calls happen.
        RecursionGuard guard;
        if (nb::object monitor = Callable::get<"_monitor">(self); !monitor.is_none()) {
            nb::object original = Callable::get<"_original">(self);
            // Peeked so that an unset slot gives null instead of raising here; kept_reading
            // answers null for it and the full road takes over.
            nb::object sig = nb::borrow(Callable::peek<"_sig">(self));
            if (const KeptReading* reading = kept_reading<CallableLayout>(self, monitor, original, sig)) {
                if (!reading->running())
                    return check(call_vector(original.ptr(), args, nargsf, kwnames));
                if (reading->direct()) {
                    // Takes the caller's vector as it is. The tuple and dict are built only if
                    // args(), kwargs() or thunk() is asked for, so a call that stays local can do
                    // without them.
                    CallSite call(self, nullptr, args, nargsf, kwnames);
                    return dispatch_kept(*reading, original, sig, call);
                }
            }
        }
        nb::object unreplaced;
        nb::object monitor = running_monitor(Callable::get<"_monitor">(self), unreplaced);
        nb::object original = Callable::get<"_original">(self);
        // No monitor, or one that is not running: the original gets the caller's vector untouched.
        if (!monitor.is_valid())
            return check(PyObject_Vectorcall(original.ptr(), args, nargsf, kwnames));
        CallSite call(self, nullptr, args, nargsf, kwnames);
        // `__name__` is the wrapper's own: read where its attribute lookup
        // finds it first.
        nb::object label = check(PyObject_GenericGetAttr(self, name<"__name__">().ptr()));
        return dispatch_call(monitor, std::move(unreplaced), original,
                             Callable::get<"_sig">(self), label, call);
    });
}

PyObject* callable_reduce(PyObject* self, PyObject*) {
    return support::guarded([&] {
        adopt_cloudpickle();
        nb::object original = Callable::get<"_original">(self);
        nb::object module_name = nb::getattr(self, name<"__module__">());
        // `__module__` must exist or the error propagates, whereas a missing `__qualname__`
        // becomes None, which is not a string and so names no object to refer to.
        nb::object qualname = attr_or(self, name<"__qualname__">(), Py_None);
        return reduce_by_reference(self, original, module_name, qualname, true);
    });
}

PyMethodDef callable_methods[] = {
    {"__reduce__", callable_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- _BoundRedadara ----

nb::object bound_init(nb::handle, nb::handle self, nb::handle func, nb::handle obj,
                      nb::handle monitor, nb::handle sig, nb::handle attr_name) {
    Bound::set<"_func">(self.ptr(), func);
    Bound::set<"_obj">(self.ptr(), obj);
    Bound::set<"_monitor">(self.ptr(), monitor);
    Bound::set<"_sig">(self.ptr(), sig);
    Bound::set<"_name">(self.ptr(), attr_name);
    nb::setattr(self, name<"__func__">(), func);
    nb::setattr(self, name<"__self__">(), obj);
    // The function's own name wins over the attribute name. For a function f looked up as g,
    // `__name__` is "f" while `_name` stays "g", which is what bound_reduce and the dispatch label
    // use.
    nb::setattr(self, name<"__name__">(), attr_or(func, name<"__name__">(), attr_name));
    return nb::none();
}

using BoundInit =
    support::Method<"_BoundRedadara.__init__", "func, obj, monitor, sig, name", bound_init>;

// As a plain bound method: its function's text, qualified name and module,
// and whatever else it lacks looked up on the function (`cmd.Cmd` finds
// its help in `do_x.__doc__`, doctest and pydoc read the rest).
PyObject* bound_getattro(PyObject* self, PyObject* attr) {
    // Borrowed, and null while the slot is unset; in that case only the generic lookup is tried
    // and its error stands.
    PyObject* func = Bound::peek<"_func">(self);
    bool functions = func && PyUnicode_Check(attr) &&
                     (PyUnicode_EqualToUTF8(attr, "__doc__") ||
                      PyUnicode_EqualToUTF8(attr, "__qualname__") ||
                      PyUnicode_EqualToUTF8(attr, "__module__"));
    // Asked of the function first, because the wrapper type has a `__doc__` and `__module__` of
    // its own that the generic lookup could return instead.
    if (functions) return PyObject_GetAttr(func, attr);
    PyObject* found = PyObject_GenericGetAttr(self, attr);
    // Only an AttributeError leads on to the function; other errors pass through. If the function
    // lacks the name too, the error the caller sees is the function's.
    if (found || !func || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(func, attr);
}

// Follows the same two roads as callable_call, with the instance put in front of the arguments
// whenever the function runs directly.
PyObject* bound_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return support::guarded([&] {
        RecursionGuard guard;
        // Strong references to the function and the instance are held for the whole call, since
        // the call site receives the instance as a bare pointer and user code may rebind the slots
        // meanwhile.
        nb::object func = Bound::get<"_func">(self);
        nb::object obj = Bound::get<"_obj">(self);
        if (nb::object monitor = Bound::get<"_monitor">(self); !monitor.is_none()) {
            nb::object sig = nb::borrow(Bound::peek<"_sig">(self));
            if (const KeptReading* reading = kept_reading<BoundLayout>(self, monitor, func, sig)) {
                if (!reading->running()) return call_with_instance(func, obj, args, nargsf, kwnames);
                if (reading->direct()) {
                    CallSite call(self, obj.ptr(), args, nargsf, kwnames);
                    return dispatch_kept(*reading, func, sig, call);
                }
            }
        }
        nb::object unreplaced;
        nb::object monitor = running_monitor(Bound::get<"_monitor">(self), unreplaced);
        if (!monitor.is_valid()) return call_with_instance(func, obj, args, nargsf, kwnames);
        CallSite call(self, obj.ptr(), args, nargsf, kwnames);
        return dispatch_call(monitor, std::move(unreplaced), func, Bound::get<"_sig">(self),
                             Bound::get<"_name">(self), call);
    });
}

PyObject* bound_reduce(PyObject* self, PyObject*) {
    return support::guarded([&] {
        // One statement per read, in the order Python evaluates the tuple.
        nb::object lookup = global(method_module(), name<"getattr">());
        nb::object obj = Bound::get<"_obj">(self);
        nb::object attr_name = Bound::get<"_name">(self);
        // Unpickling calls getattr(obj, name) on the restored instance, so it repeats the lookup
        // and yields whatever the class gives there, monitored or not. The key and the monitor are
        // not pickled.
        return nb::object(nb::make_tuple(lookup, nb::make_tuple(obj, attr_name)));
    });
}

// Two lookups of one method on one instance are equal; a plain bound method
// never equals a monitored one.
PyObject* bound_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // The type test comes first because the slots can be peeked only in an object of this layout.
    // Function and instance are compared by identity, so methods of two equal lists differ and no
    // `__eq__` of the program runs.
    bool same = PyObject_TypeCheck(other, module_state.bound_type) &&
                Bound::peek<"_func">(other) == Bound::peek<"_func">(self) &&
                Bound::peek<"_obj">(other) == Bound::peek<"_obj">(self);
    // With `same` true, == gives True and != gives False; with it false, the two results swap.
    return PyBool_FromLong((op == Py_EQ) == same);
}

Py_hash_t bound_hash(PyObject* self) {
    PyObject* hashed = support::guarded([&] {
        // hash((self._func, id(self._obj))), read in that order.
        nb::object func = Bound::get<"_func">(self);
        // The id stands in for the instance, so methods of unhashable instances can be hashed.
        // Methods equal under bound_richcompare share function and instance, and therefore the
        // hash.
        nb::object identity = support::id_of(Bound::get<"_obj">(self));
        // The guard returns an object pointer, so the hash travels as a Python int and is unpacked
        // below.
        return nb::object(nb::int_(nb::hash(nb::make_tuple(func, identity))));
    });
    // A hash slot signals an error with -1 and the exception set.
    if (!hashed) return -1;
    Py_hash_t value = PyLong_AsSsize_t(hashed);
    Py_DECREF(hashed);
    return value;
}

PyMethodDef bound_methods[] = {
    {"__reduce__", bound_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// _func(_obj, *args, **kwargs) from the call's vector. With the caller's
// leave (PY_VECTORCALL_ARGUMENTS_OFFSET) the instance goes into the slot
// before the arguments, which is restored afterwards; else into a copy.
nb::object call_with_instance(nb::handle func, nb::handle obj, PyObject* const* args,
                              size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Counts the keyword values as well, since they lie in the same vector and must be copied with
    // the positional ones.
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The vectorcall protocol lets the callee overwrite args[-1] under this flag, provided it
        // is put back before returning.
        PyObject** slot = const_cast<PyObject**>(args) - 1;
        PyObject* saved = *slot;
        *slot = obj.ptr();
        // The flag is not passed on, so the callee is not told it may write before `slot`. The
        // result is checked only after the slot is restored, because check() throws on failure and
        // would skip the restoring.
        PyObject* result = call_vector(func.ptr(), slot, nargs + 1, kwnames);
        *slot = saved;
        return check(result);
    }
    std::array<PyObject*, 8> inline_vector;
    std::vector<PyObject*> heap_vector;
    PyObject** vector = inline_vector.data();
    // The inline array holds the instance and up to seven values: a total of 7 needs 8 places and
    // fits, a total of 8 needs 9 and goes to the heap.
    if (total + 1 > static_cast<Py_ssize_t>(inline_vector.size())) {
        heap_vector.resize(static_cast<std::size_t>(total) + 1);
        vector = heap_vector.data();
    }
    vector[0] = obj.ptr();
    // Only pointers are copied; the caller's references keep the values alive during the call.
    std::copy(args, args + total, vector + 1);
    return check(call_vector(func.ptr(), vector, nargs + 1, kwnames));
}

nb::object plain_function_of(nb::handle obj) {
    // Instances of subclasses pass these tests too; an object of neither type falls through to
    // null.
    if (PyObject_TypeCheck(obj.ptr(), module_state.callable_type))
        return Callable::get<"_original">(obj.ptr());
    if (PyObject_TypeCheck(obj.ptr(), module_state.method_type))
        return Method::get<"_func">(obj.ptr());
    return {};
}

// Runs the function once from the original vector, without building a tuple, dict or thunk. The
// function is read from the owner again, so a slot rebound since the call began takes effect.
nb::object CallSite::run_local() const {
    switch (kind_) {
        case Owner::function: {
            nb::object original = Callable::get<"_original">(owner_);
            return check(call_vector(original.ptr(), args_, nargsf_, kwnames_));
        }
        case Owner::bound: {
            nb::object func = Bound::get<"_func">(owner_);
            nb::object obj = Bound::get<"_obj">(owner_);
            return call_with_instance(func, obj, args_, nargsf_, kwnames_);
        }
        case Owner::descriptor:
            break;
    }
    // A descriptor serves many instances and has no `_obj` slot, so the instance comes from the
    // call site.
    nb::object func = Method::get<"_func">(owner_);
    return call_with_instance(func, obj_, args_, nargsf_, kwnames_);
}

nb::object CallSite::label() const {
    switch (kind_) {
        case Owner::function:
            // The wrapper's own `__name__`: read where its attribute lookup finds it first.
            return check(PyObject_GenericGetAttr(owner_, name<"__name__">().ptr()));
        case Owner::bound:
            return Bound::get<"_name">(owner_);
        case Owner::descriptor:
            break;
    }
    return Method::get<"_name">(owner_);
}

// Built on first request and then reused. For a method the instance comes first: obj.m(1) gives
// (obj, 1). The handle is borrowed from the call site and must not outlive it.
nb::handle CallSite::args() {
    if (!args_tuple_.is_valid()) {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf_);
        args_tuple_ = args_tuple(args_, nargs, is_method() ? obj_ : nullptr);
    }
    return args_tuple_;
}

// Also built once. thunk() is given this same dict, and each run of the thunk copies it.
nb::handle CallSite::kwargs() {
    if (!kwargs_dict_.is_valid())
        kwargs_dict_ = kwargs_dict(args_, PyVectorcall_NARGS(nargsf_), kwnames_);
    return kwargs_dict_;
}

nb::handle CallSite::thunk() {
    if (thunk_.is_valid()) return thunk_;
    if (!is_method()) {
        // A function's thunk takes the full argument tuple, as there is no instance to add.
        thunk_ = function_thunk(owner_, args(), kwargs());
        return thunk_;
    }
    // Leaves the instance out, unlike args(), because run_method puts `_obj` in front itself. For
    // obj.m(1) this is (1,) and the run calls _func(obj, 1); args() here would pass the instance
    // twice.
    nb::object positional = args_tuple(args_, PyVectorcall_NARGS(nargsf_));
    // A descriptor's call runs as the bound method its lookup gives.
    nb::object bound = kind_ == Owner::descriptor
                           ? monitored_bound(owner_, Method::get<"_func">(owner_), obj_,
                                             Method::get<"_monitor">(owner_))
                           : nb::borrow(owner_);
    thunk_ = method_thunk(bound, positional, kwargs());
    return thunk_;
}

namespace {

// Binds `type` in the module as `attr_name` and keeps it in the state.
void add_type(nb::handle module_, nb::handle attr_name, PyTypeObject*& kept, nb::object type) {
    kept = reinterpret_cast<PyTypeObject*>(type.ptr());
    nb::setattr(module_, attr_name, type);
}

}  // namespace

// Fills the type pointers in the module state that make(), plain_function_of and bound_richcompare
// rely on, so it must finish before any wrapper is made or compared.
void add_wrapper_classes(nb::handle module_) {
    add_thunk_type(module_);
    add_type(module_, name<"_RedadaraCallable">(), module_state.callable_type,
             support::make_slot_type<Callable, callable_call, CallableLayout>(
                 module_, "ostrel.redadara._RedadaraCallable",
                 {{Py_tp_init, OSTREL_TP_INIT(CallableInit)}, {Py_tp_methods, callable_methods},
                  {Py_tp_descr_get, reinterpret_cast<void*>(callable_get)},
                  {Py_tp_getattro, reinterpret_cast<void*>(callable_getattro)},
                  {Py_tp_setattro, reinterpret_cast<void*>(callable_setattro)}},
                 callable_get_dict, callable_set_dict));
    add_type(module_, name<"_RedadaraMethod">(), module_state.method_type,
             make_method_type(module_));
    // Comparison and hash are supplied together: a type that defines only the comparison is made
    // unhashable by Python.
    add_type(module_, name<"_BoundRedadara">(), module_state.bound_type,
             support::make_slot_type<Bound, bound_call, BoundLayout>(
                 module_, "ostrel.redadara._BoundRedadara",
                 {{Py_tp_init, OSTREL_TP_INIT(BoundInit)}, {Py_tp_methods, bound_methods},
                  {Py_tp_getattro, reinterpret_cast<void*>(bound_getattro)},
                  {Py_tp_richcompare, reinterpret_cast<void*>(bound_richcompare)},
                  {Py_tp_hash, reinterpret_cast<void*>(bound_hash)}}));
}

}  // namespace ostrel::redadara

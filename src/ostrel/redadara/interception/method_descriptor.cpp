// `_RedadaraMethod`, the wrapper of a method in its class: a method
// descriptor whose every instance lookup, and every call through an
// instance (`obj.method(...)`, which the interpreter makes a call of the
// descriptor with the instance first), decides between the plain bound
// method and a monitored one.

#include "prelude.hpp"
#include "interception/call_site.hpp"
#include "interception/pickling.hpp"
#include "interception/sig_key.hpp"
#include "interception/wrapper_objects.hpp"
#include "decision/dispatch.hpp"

namespace ostrel::redadara {

namespace {

nb::object method_init(nb::handle module, nb::handle self, nb::handle func, nb::handle monitor,
                       nb::handle attr_name) {
    Method::set<"_func">(self.ptr(), func);
    Method::set<"_monitor">(self.ptr(), monitor);
    Method::set<"_name">(self.ptr(), attr_name);
    Method::set<"_sig">(self.ptr(), sig_key(module, func));
    nb::setattr(self, name<"__name__">(), attr_or(func, name<"__name__">(), attr_name));
    nb::setattr(self, name<"__qualname__">(), attr_or(func, name<"__qualname__">(), attr_name));
    nb::setattr(self, name<"__doc__">(), attr_or(func, name<"__doc__">(), Py_None));
    nb::setattr(self, name<"_redadara_wrapped">(), Py_True);
    adopt_cloudpickle();
    return nb::none();
}

using MethodInit =
    support::Method<"_RedadaraMethod.__init__", "func, monitor, name", method_init>;

// Whether the method is heavy enough to monitor. A verdict that fails
// leaves the method unmonitored rather than failing the attribute access.
bool worth_monitoring(nb::handle monitor, nb::handle func) {
    return support::on_exception(
        [&] {
            return truthy(call_method(monitor, name<"_predict_heavy">(), func)) ||
                   truthy(call_method(monitor, name<"_relaxed_heavy">(), func));
        },
        [] { return false; });
}

// The steps of an instance lookup, each asked of the monitor as a Python
// descriptor asks it.
bool monitored_as_asked(PyObject* self, nb::handle monitor, nb::handle func) {
    if (!truthy(nb::getattr(monitor, name<"_running">()))) return false;
    nb::object sig = Method::get<"_sig">(self);
    if (contains(nb::getattr(monitor, name<"_demoted">()), sig) ||
        contains(nb::getattr(monitor, name<"_offload_incompatible">()), sig))
        return false;
    return worth_monitoring(monitor, func);
}

// The method's heaviness as the reading kept it: strictly heavy, else
// heavy by the relaxed test, as the lookup asks them.
Known heaviness(const KeptReading& reading) {
    Known strict = reading.strict();
    return strict == Known::no ? reading.relaxed() : strict;
}

// Whether a plain set has `sig` as a member; an empty one needs no lookup.
bool member(PyObject* set, nb::handle sig) {
    return PySet_GET_SIZE(set) && contains(set, sig);
}

// Whether an instance lookup of the method gives a monitored bound method:
// not while the monitor is missing or stopped, nor for a method that is
// demoted, incompatible or light. `monitor` receives the monitor. What the
// reading kept answers while it holds; the verdicts it does not know yet,
// or tables that are not plain sets, are asked as the steps ask them.
bool monitored(PyObject* self, nb::handle func, nb::handle sig, nb::object& monitor) {
    monitor = Method::get<"_monitor">(self);
    if (monitor.is_none()) return false;
    if (const KeptReading* reading = kept_reading<MethodLayout>(self, monitor, func, sig)) {
        if (!reading->running()) return false;
        Known heavy = heaviness(*reading);
        // A light method is plain whatever the tables hold.
        if (heavy == Known::no) return false;
        if (heavy == Known::yes && reading->demoted() && reading->incompatible())
            return !member(reading->demoted(), sig) && !member(reading->incompatible(), sig);
    }
    return monitored_as_asked(self, monitor, func);
}

// Whether `func.__get__` is the function type's own: a plain function with
// no `__get__` of its own in its dictionary. The lookup runs no Python code;
// when it fails, the error is pending and the answer is false.
bool binds_plainly(PyObject* func) {
    if (!PyFunction_Check(func)) return false;
    PyObject* dict = reinterpret_cast<PyFunctionObject*>(func)->func_dict;
    return !dict || !PyDict_GET_SIZE(dict) || !PyDict_Contains(dict, name<"__get__">().ptr());
}

// Whether the reading the descriptor keeps tells, with no attribute read,
// that an instance lookup gives the plain bound method: the monitor is
// missing or stopped, or the method is light. The slots' values are
// borrowed: nothing here runs Python code, and the caller's first call into
// Python takes its own references.
bool kept_plain(PyObject* self, PyObject* func, PyObject* monitor, PyObject* sig) {
    if (!func || !monitor || !sig) return false;
    if (monitor == Py_None) return true;
    const KeptReading& reading = MethodLayout::reading_of(self);
    if (!reading.holds(monitor, func, sig)) return false;
    return !reading.running() || heaviness(reading) == Known::no;
}

bool kept_plain(PyObject* self) {
    return kept_plain(self, Method::peek<"_func">(self), Method::peek<"_monitor">(self),
                      Method::peek<"_sig">(self));
}

// `func.__get__(obj, type)`: the plain bound method.
nb::object plain_bound(nb::handle func, PyObject* obj, PyObject* type) {
    bool plainly = binds_plainly(func.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    if (plainly) return check(PyMethod_New(func.ptr(), obj));
    return nb::getattr(func, name<"__get__">())(nb::handle(obj), nb::handle(type ? type : Py_None));
}

// An instance lookup decided step by step, where what the descriptor keeps
// does not tell it plain.
PyObject* lookup_decided(PyObject* self, PyObject* obj, PyObject* type) {
    return support::guarded([&] {
        nb::object func = Method::get<"_func">(self);
        if (!obj || obj == Py_None) return func;
        nb::object monitor;
        if (!monitored(self, func, nb::borrow(Method::peek<"_sig">(self)), monitor))
            return plain_bound(func, obj, type);
        return monitored_bound(self, func, obj, monitor);
    });
}

// Every lookup through an instance decides afresh between a plain bound
// method and a monitored one; through the class it gives the function.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject* type) {
    PyObject* func = Method::peek<"_func">(self);
    if (obj && obj != Py_None && kept_plain(self)) {
        if (binds_plainly(func)) return PyMethod_New(func, obj);
        if (PyErr_Occurred()) return nullptr;
    }
    return lookup_decided(self, obj, type);
}

// A call through the descriptor decided as an instance lookup decides, where
// what the descriptor keeps does not tell it plain.
PyObject* call_decided(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return support::guarded([&] {
        nb::object func = Method::get<"_func">(self);
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs == 0) return check(PyObject_Vectorcall(func.ptr(), args, nargsf, kwnames));
        PyObject* obj = args[0];
        nb::object sig = nb::borrow(Method::peek<"_sig">(self));
        nb::object monitor;
        if (!monitored(self, func, sig, monitor)) {
            bool plainly = binds_plainly(func.ptr());
            if (PyErr_Occurred()) throw nb::python_error();
            if (plainly) return check(PyObject_Vectorcall(func.ptr(), args, nargsf, kwnames));
            nb::object bound = plain_bound(func, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
            return check(PyObject_Vectorcall(bound.ptr(), args + 1, nargs - 1, kwnames));
        }
        RecursionGuard guard;
        const KeptReading* reading = kept_reading<MethodLayout>(self, monitor, func, sig);
        if (reading && reading->direct()) {
            // The instance's place in the vector is the one before the rest.
            CallSite call(self, obj, args + 1, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                          kwnames, CallSite::Owner::descriptor);
            return dispatch_kept(*reading, func, sig, call);
        }
        nb::object bound = monitored_bound(self, func, obj, monitor);
        return check(PyObject_Vectorcall(bound.ptr(), args + 1, nargs - 1, kwnames));
    });
}

// `obj.method(...)`, which the interpreter makes a call of the descriptor
// with the instance first (it is a method descriptor): the same decision as
// a lookup, with no bound object made. A plain method's function is called
// with the call's own arguments; a monitored one is dispatched as its bound
// method would dispatch it. Without an instance, the call is the function's,
// as through the class.
PyObject* method_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // A light method's call: its function's own vectorcall, as the
    // interpreter calls a plain method.
    PyObject* plain = Method::peek<"_func">(self);
    if (PyVectorcall_NARGS(nargsf) && kept_plain(self)) {
        if (binds_plainly(plain))
            return reinterpret_cast<PyFunctionObject*>(plain)->vectorcall(plain, args, nargsf,
                                                                          kwnames);
        if (PyErr_Occurred()) return nullptr;
    }
    return call_decided(self, args, nargsf, kwnames);
}

// A method descriptor has no `__module__` of its own: its function's module
// and its class's attribute, through which the plain function is found.
PyObject* method_reduce(PyObject* self, PyObject*) {
    return support::guarded([&] {
        adopt_cloudpickle();
        nb::object func = Method::get<"_func">(self);
        nb::object module_name = attr_or(func, name<"__module__">(), Py_None);
        nb::object qualname = attr_or(self, name<"__qualname__">(), Py_None);
        return reduce_by_reference(self, func, module_name, qualname, false);
    });
}

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

nb::object monitored_bound(PyObject* self, nb::handle func, PyObject* obj, nb::handle monitor) {
    return global(method_module(), name<"_BoundRedadara">())(
        func, nb::handle(obj), monitor, Method::get<"_sig">(self), Method::get<"_name">(self));
}

nb::object make_method_type(nb::handle module) {
    // A method descriptor, so that the interpreter calls `obj.method(...)` as
    // the descriptor with the instance first instead of making a bound object
    // per call. Not an immutable type: the interpreter would then take the
    // descriptor itself for `Class.method` (which is the plain function) in
    // its cache of class attributes.
    return support::make_slot_type<Method, method_call, MethodLayout>(
        module, "ostrel.redadara._RedadaraMethod",
        {{Py_tp_init, OSTREL_TP_INIT(MethodInit)}, {Py_tp_methods, method_methods},
         {Py_tp_descr_get, reinterpret_cast<void*>(method_get)}},
        PyObject_GenericGetDict, PyObject_GenericSetDict, Py_TPFLAGS_METHOD_DESCRIPTOR);
}

}  // namespace ostrel::redadara

// A function wrapper stands where the program's function stood, so whatever
// the program or a library does with the function must find the same
// through the wrapper. Binding: a function looked up through a class is the
// function itself, and through an instance a method of that function;
// `functools.partialmethod`, `singledispatchmethod`, `classmethod` and the
// rest decide by comparing what binding gave with what they hold, so the
// wrapper gives itself, or itself bound. Attributes: what the program sets
// on its function (counters, caches, markers such as
// `__isabstractmethod__`), what describes its signature (`__annotations__`,
// `__defaults__`, `__type_params__`...) and its `__dict__` are the
// function's, read and written there, so that both objects never disagree
// and `functools.wraps` over the wrapper copies what it copies from the
// function. The wrapper keeps its slots and the identity it copied (names,
// `__doc__`, `__wrapped__`, the marker) for itself, and shows nothing of
// what runs the function: the monitor and the libraries that look for code
// tell a wrapper from a function by it.

#include "interception/callable_protocols.hpp"

#include <initializer_list>

#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

using Callable = CallableObject;

bool one_of(PyObject* attr, std::initializer_list<const char*> names) {
    if (!PyUnicode_Check(attr)) return false;
    for (const char* candidate : names)
        if (PyUnicode_EqualToUTF8(attr, candidate)) return true;
    return false;
}

bool own_name(PyObject* attr) {
    return one_of(attr, {"_original", "_monitor", "_sig", "__dict__", "__wrapped__", "__name__",
                         "__qualname__", "__module__", "__doc__", "_redadara_wrapped"});
}

bool hidden_name(PyObject* attr) {
    return one_of(attr, {"__code__", "__globals__", "__closure__", "__builtins__"});
}

// The wrapped callable, owned across the call into Python that follows (a
// thread may rebind `_original` meanwhile); null on a wrapper not set up.
nb::object held_original(PyObject* self) {
    return nb::borrow(Callable::peek<"_original">(self));
}

}  // namespace

PyObject* callable_get(PyObject* self, PyObject* obj, PyObject* type) {
    return support::guarded([&] {
        nb::object original = Callable::get<"_original">(self);
        if (PyFunction_Check(original.ptr())) {
            if (!obj || obj == Py_None) return nb::borrow(self);
            return check(PyMethod_New(self, obj));
        }
        // Any other callable binds by its own rule; where that gives it back
        // unchanged, the wrapper stays.
        descrgetfunc bind = Py_TYPE(original.ptr())->tp_descr_get;
        if (!bind) return nb::borrow(self);
        nb::object bound = check(bind(original.ptr(), obj, type));
        return bound.is(original) ? nb::borrow(self) : bound;
    });
}

PyObject* callable_getattro(PyObject* self, PyObject* attr) {
    PyObject* found = PyObject_GenericGetAttr(self, attr);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    nb::object original = held_original(self);
    if (!original.is_valid() || own_name(attr) || hidden_name(attr)) return nullptr;
    // The function's own error, as a lookup on the function gives it.
    PyErr_Clear();
    return PyObject_GetAttr(original.ptr(), attr);
}

int callable_setattro(PyObject* self, PyObject* attr, PyObject* value) {
    nb::object original = held_original(self);
    if (!original.is_valid() || own_name(attr)) return PyObject_GenericSetAttr(self, attr, value);
    return PyObject_SetAttr(original.ptr(), attr, value);  // a null value deletes
}

PyObject* callable_get_dict(PyObject* self, void*) {
    nb::object original = held_original(self);
    if (!original.is_valid()) return PyObject_GenericGetDict(self, nullptr);
    PyObject* dict = nullptr;
    if (PyObject_GetOptionalAttr(original.ptr(), name<"__dict__">().ptr(), &dict) != 0)
        return dict;
    return PyObject_GenericGetDict(self, nullptr);  // a callable without one
}

int callable_set_dict(PyObject* self, PyObject* value, void*) {
    nb::object original = held_original(self);
    PyObject* dict = nullptr;
    int has = original.is_valid()
                  ? PyObject_GetOptionalAttr(original.ptr(), name<"__dict__">().ptr(), &dict)
                  : 0;
    if (has < 0) return -1;
    Py_XDECREF(dict);
    if (!has) return PyObject_GenericSetDict(self, value, nullptr);
    return PyObject_SetAttr(original.ptr(), name<"__dict__">().ptr(), value);
}

}  // namespace ostrel::redadara

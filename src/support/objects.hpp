// Python's built-in operations on objects, throwing on error.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"
#include "support/names.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// int(value)
inline nb::object to_int(nb::handle value) { return check(PyNumber_Long(value.ptr())); }

// bool(value)
inline bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    check(r);
    return r != 0;
}

// len(value)
inline Py_ssize_t length(nb::handle value) {
    Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// isinstance(obj, cls)
inline bool instance_of(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    check(r);
    return r != 0;
}

// key in container
inline bool contains(nb::handle container, nb::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    check(found);
    return found != 0;
}

// container.add(key) and container.discard(key); a plain set directly.
inline void set_add(nb::handle container, nb::handle key) {
    if (PyAnySet_CheckExact(container.ptr()))
        check(PySet_Add(container.ptr(), key.ptr()));
    else
        check(PyObject_CallMethod(container.ptr(), "add", "O", key.ptr()));
}
inline void set_discard(nb::handle container, nb::handle key) {
    if (PyAnySet_CheckExact(container.ptr()))
        check(PySet_Discard(container.ptr(), key.ptr()));
    else
        check(PyObject_CallMethod(container.ptr(), "discard", "O", key.ptr()));
}

// obj.<attribute>, or an invalid object when it is absent (AttributeError).
inline nb::object optional_attr(nb::handle obj, nb::handle attribute) {
    PyObject* value = nullptr;
    check(PyObject_GetOptionalAttr(obj.ptr(), attribute.ptr(), &value));
    return nb::steal(value);
}

// getattr(obj, key, fallback), where only an AttributeError counts as
// absent; any other error propagates.
inline nb::object attr_or(nb::handle obj, nb::handle key, nb::handle fallback) {
    nb::object value = optional_attr(obj, key);
    return value.is_valid() ? value : nb::borrow(fallback);
}

// id(obj): the key under which a dict keeps an object without holding it.
inline nb::object id_of(nb::handle obj) { return check(PyLong_FromVoidPtr(obj.ptr())); }

// dict[key] of a dict, or null when absent.
inline nb::object dict_entry(nb::handle dict, nb::handle key) {
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(dict.ptr(), key.ptr(), &found));
    return nb::steal(found);
}

// mapping.get(key); a plain dict is read directly.
inline nb::object get_or_none(nb::handle mapping, nb::handle key) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return check(PyObject_CallMethodOneArg(mapping.ptr(), name<"get">().ptr(), key.ptr()));
    nb::object found = dict_entry(mapping, key);
    return found.is_valid() ? found : nb::none();
}

// max(a, b) and min(a, b): the first argument wins ties.
inline nb::object larger(nb::object a, nb::object b) { return b > a ? b : a; }
inline nb::object smaller(nb::object a, nb::object b) { return b < a ? b : a; }

// fn(args...) and obj.<method>(args...) with positional handles; `method`
// an interned name.
template <class... Args>
nb::object call(nb::handle fn, Args&&... args) {
    PyObject* vector[] = {nullptr, nb::handle(args).ptr()...};
    return check(PyObject_Vectorcall(fn.ptr(), vector + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... Args>
nb::object call_method(nb::handle obj, nb::handle method, Args&&... args) {
    PyObject* vector[] = {obj.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(
        method.ptr(), vector, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*args, **kwargs), with `args` a tuple and `kwargs` a dict or null.
inline nb::object apply(nb::handle callable, nb::handle args, nb::handle kwargs = {}) {
    return check(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// next(iterator), or an invalid object at the end.
inline nb::object next_item(nb::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}

}  // namespace ostrel::support

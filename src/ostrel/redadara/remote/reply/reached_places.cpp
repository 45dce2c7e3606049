// Following a place of the reached state (reached_places.py) on the
// caller's side. The caller's namespaces hold the wrappers where the worker
// holds plain functions: a step from a wrapper is taken from the function it
// wraps. Dicts are read without running `__missing__`, lists and tuples by
// index: following a place runs none of the program's code.

#include "remote/reply/reached_places.hpp"

#include <cstring>

#include "prelude.hpp"
#include "core/records.hpp"
#include "interception/pickling.hpp"
#include "remote/writeback/instance_slots.hpp"

namespace ostrel::redadara {

namespace {

[[noreturn]] void not_held(nb::handle pid) {
    nb::object error = nb::getattr(nb::module_::import_("pickle"), "UnpicklingError");
    support::raise(error.ptr(), "a reply names %R, which the call's state does not hold here",
                   pid.ptr());
}

// The plain function inside a wrapper, else `obj` itself.
nb::object unwrapped(nb::handle obj) {
    nb::object plain = plain_function_of(obj);
    return plain.is_valid() ? plain : nb::borrow(obj);
}

// mapping[key] for a dict (of any class), or null.
nb::object entry(PyObject* mapping, nb::handle key) {
    if (!mapping || !PyDict_Check(mapping)) return nb::object();
    return support::dict_entry(mapping, key);
}

// sequence[index] for a list or tuple of exactly that class, or null.
nb::object item(PyObject* sequence, nb::handle index) {
    if (!sequence || !PyLong_CheckExact(index.ptr())) return nb::object();
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    if (PyTuple_CheckExact(sequence) && i >= 0 && i < PyTuple_GET_SIZE(sequence))
        return nb::borrow(PyTuple_GET_ITEM(sequence, i));
    if (PyList_CheckExact(sequence) && i >= 0 && i < PyList_GET_SIZE(sequence))
        return nb::borrow(PyList_GET_ITEM(sequence, i));
    return nb::object();
}

// The content of `fn`'s closure cell for the free variable `var`, or null.
nb::object cell_content(PyObject* fn, nb::handle var) {
    PyObject* closure = PyFunction_GET_CLOSURE(fn);
    if (!closure) return nb::object();
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn));
    nb::object free = check(PyCode_GetFreevars(code));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(free.ptr()) && i < PyTuple_GET_SIZE(closure); ++i) {
        if (!nb::handle(PyTuple_GET_ITEM(free.ptr(), i)).equal(var)) continue;
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        return PyCell_Check(cell) ? nb::steal(PyCell_Get(cell)) : nb::object();
    }
    return nb::object();
}

// One step of a place from `from`; null where this process holds nothing.
nb::object step(nb::handle from, nb::handle kind, nb::handle key) {
    nb::object at = unwrapped(from);
    PyObject* o = at.ptr();
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return nb::object();
    bool function = PyFunction_Check(o);
    switch (PyUnicode_READ_CHAR(kind.ptr(), 0)) {
        case 'g':
            return function ? entry(PyFunction_GET_GLOBALS(o), key) : nb::object();
        case 'c':
            return function ? cell_content(o, key) : nb::object();
        case 'd':
            return function ? item(PyFunction_GET_DEFAULTS(o), key) : nb::object();
        case 'k':
            return function ? entry(PyFunction_GET_KW_DEFAULTS(o), key) : nb::object();
        case 'a': {
            if (PyType_Check(o)) {
                nb::object own = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(o)));
                return entry(own.ptr(), key);
            }
            return instance_attribute(at, key);
        }
        case 'b':
            return PyType_Check(o) ? item(reinterpret_cast<PyTypeObject*>(o)->tp_bases, key)
                                   : nb::object();
        case 'i':
            return item(o, key);
        case 'v':
            return entry(o, key);
    }
    return nb::object();
}

// The call's object a place starts from: the function called ("f"), or the
// class of one of its arguments ("t", position or keyword).
nb::object root(nb::handle call, nb::handle kind, nb::handle key) {
    if (kind.equal(nb::str("f"))) return nb::borrow(call)[0];
    if (!kind.equal(nb::str("t"))) return nb::object();
    nb::object arguments = nb::borrow(call)[PyLong_Check(key.ptr()) ? 1 : 2];
    nb::object argument = PyLong_Check(key.ptr()) ? item(arguments.ptr(), key)
                                                  : entry(arguments.ptr(), key);
    return argument.is_valid() ? nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(argument.ptr())))
                               : nb::object();
}

// What the place `place` (a tuple of kinds and keys) leads to, or null.
nb::object follow(nb::handle call, nb::handle place) {
    if (!PyTuple_Check(place.ptr()) || PyTuple_GET_SIZE(place.ptr()) < 2 ||
        PyTuple_GET_SIZE(place.ptr()) % 2)
        return nb::object();
    auto at = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(place.ptr(), i)); };
    nb::object found = root(call, at(0), at(1));
    for (Py_ssize_t i = 2; found.is_valid() && i < PyTuple_GET_SIZE(place.ptr()); i += 2)
        found = step(found, at(i), at(i + 1));
    return found;
}

// Whether `mine` is the atom `theirs` (a number, string or bytes, or a
// tuple or frozenset of them) over again: of the same type, floats and
// complex numbers bit for bit (a zero's sign, a NaN), the rest equal. Runs
// no code of the program: atoms are the interpreter's own types.
bool same_atom(PyObject* mine, PyObject* theirs) {
    if (Py_TYPE(mine) != Py_TYPE(theirs)) return false;
    if (PyFloat_CheckExact(mine)) {
        double a = PyFloat_AS_DOUBLE(mine), b = PyFloat_AS_DOUBLE(theirs);
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    if (PyComplex_CheckExact(mine)) {
        Py_complex a = PyComplex_AsCComplex(mine), b = PyComplex_AsCComplex(theirs);
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    if (PyTuple_CheckExact(mine)) {
        if (PyTuple_GET_SIZE(mine) != PyTuple_GET_SIZE(theirs)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mine); ++i)
            if (!same_atom(PyTuple_GET_ITEM(mine, i), PyTuple_GET_ITEM(theirs, i))) return false;
        return true;
    }
    int equal = PyObject_RichCompareBool(mine, theirs, Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal != 0;
}

// A view on the caller's array `base` showing what the worker's view
// showed of its copy. The copy was laid out as pickling lays an array out
// (C or Fortran order); when the caller's array has the same strides, a
// byte of the one is the same byte of the other.
nb::object view_on(nb::handle module, nb::handle base, nb::handle pid) {
    // ("view", place, dtype, shape, strides, start, the base's strides, writeable)
    nb::object numpy = numpy_module(module);
    if (numpy.is_none()) not_held(pid);
    nb::object ndarray = nb::getattr(numpy, "ndarray");
    if (Py_TYPE(base.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) not_held(pid);
    nb::object flags = nb::getattr(base, "flags");
    bool c_order = truthy(nb::getattr(flags, "c_contiguous"));
    if (!nb::getattr(base, "strides").equal(nb::borrow(pid)[6]) ||
        !(c_order || truthy(nb::getattr(flags, "f_contiguous"))))
        raise_effects(module, reason<"UNSYNCABLE_MUTATION">(module),
                      nb::str(PyLong_Check(nb::borrow(pid)[1].ptr())
                                  ? "what it returned (a view of an array argument, which is "
                                    "laid out otherwise here)"
                                  : "what it returned (a view of an array it reaches, which is "
                                    "laid out otherwise here)"));
    nb::dict layout;
    layout["buffer"] = c_order ? nb::borrow(base) : nb::getattr(base, "T");
    layout["offset"] = nb::borrow(pid)[5];
    layout["strides"] = nb::borrow(pid)[4];
    nb::object view = support::apply(ndarray, nb::make_tuple(nb::borrow(pid)[3], nb::borrow(pid)[2]),
                                     layout);
    if (!truthy(nb::borrow(pid)[7])) nb::setattr(nb::getattr(view, "flags"), "writeable", nb::bool_(false));
    return view;
}

}  // namespace

nb::object placed_object(nb::handle module, nb::handle call, nb::handle objects,
                         nb::handle pid) {
    if (!PyTuple_Check(pid.ptr()) || PyTuple_GET_SIZE(pid.ptr()) < 3) not_held(pid);
    nb::object kind = nb::borrow(pid)[0];
    nb::object root = nb::borrow(pid)[1];
    // A view's array is one of the call's own objects (by its reference),
    // of the state it reaches (by its place), or of the reply's own arrays
    // (the array itself, loaded just before).
    bool own_array = kind.equal(nb::str("view")) && !PyLong_CheckExact(root.ptr()) &&
                     !PyTuple_Check(root.ptr());
    nb::object found = own_array                     ? root
                       : PyLong_CheckExact(root.ptr()) ? support::dict_entry(objects, root)
                                                       : follow(call, root);
    if (kind.equal(nb::str("atom"))) {
        // The caller's own atom while it holds the same; else the worker's value.
        nb::object value = nb::borrow(pid)[2];
        return found.is_valid() && same_atom(found.ptr(), value.ptr()) ? found : value;
    }
    if (!found.is_valid()) not_held(pid);
    if (kind.equal(nb::str("view")) && PyTuple_GET_SIZE(pid.ptr()) == 8)
        return view_on(module, found, pid);
    // Of the class it had there: a place another thread has filled anew
    // since is not taken for it.
    if (!kind.equal(nb::str("place")) ||
        !nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(found.ptr()))), "__qualname__")
             .equal(nb::borrow(pid)[2]))
        not_held(pid);
    return found;
}

}  // namespace ostrel::redadara

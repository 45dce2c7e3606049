// Reading the current values of a function's outer names without running
// the program's code.

#include "prelude.hpp"
#include "analysis/outer_values.hpp"

namespace ostrel::redadara {

namespace {

// The cell of `func`'s closure for the free variable `id`, or null; a cell
// not yet filled is absent too.
nb::object closure_value(nb::handle code, nb::handle closure, nb::handle id) {
    if (!PyCode_Check(code.ptr()) || !PyTuple_Check(closure.ptr())) return nb::object();
    // The code's free variables and the closure's cells run in parallel: the value of the name at
    // index i is in cell i. The second bound in the loop guards against a closure shorter than the
    // names.
    nb::object free = check(PyCode_GetFreevars(reinterpret_cast<PyCodeObject*>(code.ptr())));
    Py_ssize_t count = PyTuple_GET_SIZE(free.ptr());
    for (Py_ssize_t i = 0; i < count && i < PyTuple_GET_SIZE(closure.ptr()); ++i) {
        if (!nb::handle(PyTuple_GET_ITEM(free.ptr(), i)).equal(id)) continue;
        PyObject* cell = PyTuple_GET_ITEM(closure.ptr(), i);
        if (!PyCell_Check(cell)) return nb::object();
        // `PyCell_Get` gives a new reference, hence the steal, and null for an empty cell, which
        // becomes an invalid object.
        return nb::steal(PyCell_Get(cell));
    }
    return nb::object();
}

}  // namespace

nb::object value_of(nb::handle func, nb::handle id) {
    nb::object code, closure, globals, builtins;
    if (PyFunction_Check(func.ptr())) {
        code = nb::borrow(PyFunction_GET_CODE(func.ptr()));
        closure = nb::borrow(PyFunction_GET_CLOSURE(func.ptr()));
        globals = nb::borrow(PyFunction_GET_GLOBALS(func.ptr()));
        // A function keeps the builtins it was created with, so these are taken directly; for
        // other callables they are looked up through the globals further down.
        builtins = nb::borrow(reinterpret_cast<PyFunctionObject*>(func.ptr())->func_builtins);
    } else {
        code = support::optional_attr(func, name<"__code__">());
        closure = support::optional_attr(func, name<"__closure__">());
        globals = support::optional_attr(func, name<"__globals__">());
    }
    if (code.is_valid() && closure.is_valid()) {
        nb::object found = closure_value(code, closure, id);
        if (found.is_valid()) return found;
    }
    if (!globals.is_valid() || !PyDict_Check(globals.ptr())) return nb::object();
    nb::object found = support::dict_entry(globals, id);
    if (found.is_valid()) return found;
    if (!builtins.is_valid()) builtins = support::dict_entry(globals, name<"__builtins__">());
    if (!builtins.is_valid()) return nb::object();
    // `__builtins__` in a module's globals may be the builtins module or its dictionary, so both
    // forms are read.
    if (PyModule_Check(builtins.ptr()))
        return support::dict_entry(PyModule_GetDict(builtins.ptr()), id);
    return PyDict_Check(builtins.ptr()) ? support::dict_entry(builtins, id) : nb::object();
}

nb::object plain_attribute(nb::handle obj, nb::handle attribute) {
    PyObject* o = obj.ptr();
    // Reading the dictionary directly keeps a module's own `__getattr__` from running.
    if (PyModule_Check(o)) return support::dict_entry(PyModule_GetDict(o), attribute);
    if (PyType_Check(o)) {
        // A class with a metaclass of its own may answer otherwise.
        if (Py_TYPE(o) != &PyType_Type) return nb::object();
        // The lookup follows the class's MRO and gives a borrowed reference. A function read from
        // its class comes back as itself, so it can be returned; a property, classmethod or
        // staticmethod has a getter that may answer with something else, so the result is null.
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(o), attribute.ptr());
        if (!found) return nb::object();
        bool as_stored = PyFunction_Check(found) || !Py_TYPE(found)->tp_descr_get;
        return as_stored ? nb::borrow(found) : nb::object();
    }
    PyTypeObject* type = Py_TYPE(o);
    // A class that defines `__getattr__` or `__getattribute__` has another function in this slot,
    // and a read could run it.
    if (type->tp_getattro != PyObject_GenericGetAttr) return nb::object();
    nb::object descriptor = nb::borrow(_PyType_Lookup(type, attribute.ptr()));
    // A data descriptor, such as a property or a slot, takes precedence over the instance
    // dictionary, so what is stored there would not be the answer.
    if (descriptor.is_valid() && Py_TYPE(descriptor.ptr())->tp_descr_set) return nb::object();
    // Asking for the dictionary of an object that has none raises, so this is tested first.
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset) {
        nb::object namespace_ = check(PyObject_GenericGetDict(o, nullptr));
        if (PyDict_Check(namespace_.ptr())) {
            nb::object found = support::dict_entry(namespace_, attribute);
            if (found.is_valid()) return found;
        }
    }
    // A plain class attribute is returned as stored. A method is not, since reading it through the
    // instance would create a bound object.
    if (descriptor.is_valid() && !Py_TYPE(descriptor.ptr())->tp_descr_get) return descriptor;
    return nb::object();
}

nb::object follow(nb::handle func, const NameChain& chain, std::ptrdiff_t count) {
    if (!chain.root.is_valid() || !chain.attributes_only) return nb::object();
    nb::object at = value_of(func, chain.root);
    // For `N.a.b`, a count of 0 gives `N`, 1 gives `N.a`, and -1 gives the whole chain; a count
    // past the end stops at the last attribute. The loop also ends at the first step that cannot
    // be read, leaving null.
    std::size_t steps = count < 0 ? chain.attrs.size() : static_cast<std::size_t>(count);
    for (std::size_t i = 0; at.is_valid() && i < steps && i < chain.attrs.size(); ++i)
        at = plain_attribute(at, chain.attrs[i]);
    return at;
}

SharedGenerators::SharedGenerators(nb::handle redadara) {
    nb::object modules = nb::getattr(global(redadara, name<"sys">()), name<"modules">());
    struct Known {
        const char* module;
        // Unfilled places are null, and the loop over the classes stops at the first one.
        const char* classes[3];
    };
    static constexpr Known known[] = {
        {"random", {"Random"}},
        {"numpy.random", {"Generator", "RandomState", "BitGenerator"}},
        {"torch", {"Generator"}},
    };
    nb::list found;
    for (const Known& entry_ : known) {
        nb::object module = support::get_or_none(modules, nb::str(entry_.module));
        // A module that is not loaded comes back as None and is passed over here, so nothing gets
        // imported.
        if (!PyModule_Check(module.ptr())) continue;
        for (const char* cls : entry_.classes) {
            if (!cls) break;
            nb::object type = support::dict_entry(PyModule_GetDict(module.ptr()), nb::str(cls));
            if (type.is_valid() && PyType_Check(type.ptr())) found.append(type);
        }
    }
    types_ = nb::tuple(found);
}

bool SharedGenerators::drawn_from(nb::handle value) const {
    if (PyTuple_GET_SIZE(types_.ptr()) == 0 || !value.is_valid()) return false;
    if (instance_of(value, types_)) return true;
    // `random.choice` is a method bound to a hidden `Random` object and `random.random` a C method
    // bound to the same one, so both forms are unwrapped to their owner. A C function of a module
    // has the module as its owner, which is no generator.
    PyObject* self = nullptr;
    if (PyMethod_Check(value.ptr()))
        self = PyMethod_GET_SELF(value.ptr());
    else if (PyCFunction_Check(value.ptr()))
        self = PyCFunction_GET_SELF(value.ptr());
    return self && !PyModule_Check(self) && instance_of(self, types_);
}

}  // namespace ostrel::redadara

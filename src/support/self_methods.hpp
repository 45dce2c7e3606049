// Methods of plain classes made in C++, and fast calls between them.
//
// A method is a `Method` (signature.hpp), bound into the class as a method
// descriptor, so that calls need no bound-method object. Between methods,
// `SelfView` calls the C++ function directly when nothing can have replaced it: the instance
// has no attribute of that name and the class is unchanged since it was
// made. Otherwise it calls through the attribute, so a program or a test
// that patches a method on the instance or the class is obeyed exactly.
//
// A module that binds such methods declares, in its namespace,
// `PyObject* method_module()`: the module object its state holds, which
// the methods' functions receive first. The table macros find it from
// where they are written, so each library reaches its own module.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/names.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// Binds one method into `cls`.
inline void add_self_method(nb::handle cls, PyMethodDef* def) {
    nb::object descriptor = check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    nb::setattr(cls, def->ml_name, descriptor);
}

// Binds each method of `defs` (ending with an empty entry) into `cls`.
inline void add_self_methods(nb::handle cls, PyMethodDef* defs) {
    for (; defs->ml_name; ++defs) add_self_method(cls, defs);
}

// Binds `__init__` (a function of the module convention, args[0] being
// the instance) so that it also binds like a Python function: `inspect`
// reads a class's signature through its `__init__` bound to the class.
inline void add_init(nb::handle module, nb::handle cls, PyMethodDef* def) {
    nb::object module_name = nb::getattr(module, "__name__");
    nb::object fn = check(PyCFunction_NewEx(def, module.ptr(), module_name.ptr()));
    nb::setattr(cls, "__init__", check(PyInstanceMethod_New(fn.ptr())));
}

// A class as it stood once its methods were bound. The type's version tag
// answers "unchanged?" in one comparison; when the tag moved (an attribute
// set on the class, perhaps set back since), the class dictionary is
// compared with the one captured, entry by entry, and a class found as made
// is remembered under its new tag.
struct ClassTag {
    PyTypeObject* type = nullptr;  // kept alive by its module
    unsigned int version = 0;
    PyObject* made = nullptr;      // copy of the class dictionary; kept for the process
    PyObject* module = nullptr;    // the module its methods receive
    // Where the module counts the watched instance dictionaries that gained
    // a key that may hide a method (see SelfView); null where none is watched.
    const unsigned long long* shadow_epoch = nullptr;

    void capture(nb::handle cls, nb::handle owner) {
        type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        nb::object dict = check(PyType_GetDict(type));
        made = check(PyDict_Copy(dict.ptr())).release().ptr();
        PyUnstable_Type_AssignVersionTag(type);
        version = type->tp_version_tag;
        module = owner.ptr();
    }
    bool unchanged_for(PyObject* obj) const { return is_unchanged(reinterpret_cast<PyObject*>(Py_TYPE(obj))); }
    // Whether the class itself is as made.
    bool is_unchanged() const { return is_unchanged(reinterpret_cast<PyObject*>(type)); }
    bool is_unchanged(PyObject* cls) const {
        if (cls != reinterpret_cast<PyObject*>(type)) return false;
        if (version != 0 && type->tp_version_tag == version) return true;
        return const_cast<ClassTag*>(this)->revalidate();
    }

private:
    bool revalidate() {
        if (!made) return false;
        // Keeps an error the caller may have pending; any error of ours
        // only means "changed".
        PyObject* pending = PyErr_GetRaisedException();
        bool same = compare_with_made();
        PyErr_SetRaisedException(pending);
        return same;
    }

    bool compare_with_made() {
        PyObject* dict = PyType_GetDict(type);
        if (!dict) return PyErr_Clear(), false;
        bool same = PyDict_GET_SIZE(dict) == PyDict_GET_SIZE(made);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (same && PyDict_Next(made, &pos, &key, &value)) {
            // Keys are the class's own strings; a lookup cannot run user code.
            PyObject* now = PyDict_GetItemWithError(dict, key);
            same = now == value;
        }
        Py_DECREF(dict);
        if (PyErr_Occurred()) return PyErr_Clear(), false;
        if (same && PyUnstable_Type_AssignVersionTag(type)) version = type->tp_version_tag;
        return same;
    }
};

// One method call's view of its instance.
class SelfView {
public:
    SelfView(nb::handle self, const ClassTag& cls) : self_(self), module_(cls.module) {
        if (cls.unchanged_for(self.ptr())) dict_ = check(PyObject_GenericGetDict(self.ptr(), nullptr));
    }

    // For an instance of the unchanged class `cls`, whose module watches
    // instance dictionaries, whose dictionary `dict` is known (from the
    // watcher) to hide none of its methods.
    // Methods are then called directly for as long as the class keeps its
    // version and no watched dictionary gains a key that may hide a method.
    SelfView(nb::handle self, nb::object dict, const ClassTag& cls)
        : self_(self), module_(cls.module), dict_(std::move(dict)), tag_(&cls),
          epoch_(*cls.shadow_epoch), version_(cls.type->tp_version_tag) {}

    // Whether no method at all can have been replaced since the view was
    // made; only a view made on a watched dictionary can tell.
    bool nothing_replaced() const {
        return tag_ && *tag_->shadow_epoch == epoch_ && tag_->type->tp_version_tag == version_;
    }

    nb::handle self() const { return self_; }

    nb::object get(nb::handle key) const {
        if (dict_.is_valid()) {
            PyObject* value = nullptr;
            check(PyDict_GetItemRef(dict_.ptr(), key.ptr(), &value));
            if (value) return nb::steal(value);
        }
        return nb::getattr(self_, key);  // class attributes, and the AttributeError
    }

    void set(nb::handle key, nb::handle value) const {
        if (dict_.is_valid())
            check(PyDict_SetItem(dict_.ptr(), key.ptr(), value.ptr()));
        else
            nb::setattr(self_, key, value);
    }

    // Whether self.<key> is still the class's own method: the class is
    // unchanged and the instance has no attribute of that name. The caller
    // may then run the method's logic on this view directly.
    bool own_method(nb::handle key) const {
        if (nothing_replaced()) return true;
        // A class changed since a watched view was made: not known here.
        if (!dict_.is_valid() || (tag_ && tag_->type->tp_version_tag != version_)) return false;
        int shadowed = PyDict_Contains(dict_.ptr(), key.ptr());
        check(shadowed);
        return !shadowed;
    }

    // self.<S's name>(args...), calling the method `S` directly when nothing
    // replaced it.
    template <class S, class... Args>
    nb::object call(Args... args) const {
        static_assert(S::is_method, "a method of the class");
        static_assert(S::takes(sizeof...(Args) + 1), "a call that the signature does not take");
        return call(name<S::name_literal>(), &S::call, args...);
    }

private:
    template <class... Args>
    nb::object call(nb::handle key, Fastcall fn, Args... args) const {
        PyObject* vector[] = {self_.ptr(), nb::handle(args).ptr()...};
        constexpr Py_ssize_t n = sizeof...(Args) + 1;
        if (own_method(key)) return check(fn(module_, vector, n, nullptr));
        return check(PyObject_VectorcallMethod(key.ptr(), vector, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
    }

    nb::handle self_;
    PyObject* module_;
    nb::object dict_;
    const ClassTag* tag_ = nullptr;
    unsigned long long epoch_ = 0;
    unsigned int version_ = 0;
};

}  // namespace ostrel::support

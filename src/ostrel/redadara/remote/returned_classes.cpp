// Snapshots of the by-value classes' namespaces, taken before a remote run
// and put back after it.

#include "remote/returned_classes.hpp"

#include "prelude.hpp"
#include "support/py_lock.hpp"

namespace ostrel::redadara {

namespace {

// Nested classes are followed this deep.
constexpr int kNestingDepth = 3;

// One of the monitor's method wrappers: the function it holds, else null.
nb::object wrapped_function(nb::handle value) {
    if (!value.is_valid() || !truthy(attr_or(value, name<"_redadara_wrapped">(), Py_False)))
        return nb::object();
    return support::optional_attr(value, name<"_func">());
}

}  // namespace

// As cloudpickle decides: a class of the main script or of a module
// registered by value, or one defined inside a function, travels with its
// attributes; any other class travels by reference and is never written.
bool ClassNamespaces::travels_by_value(PyTypeObject* type, nb::handle namespace_) const {
    nb::object module_name = support::dict_entry(namespace_, name<"__module__">());
    if (module_name.is_valid() && PyUnicode_Check(module_name.ptr()) && contains(by_value_, module_name))
        return true;
    nb::object qualname = check(PyType_GetQualName(type));
    return contains(qualname, nb::str("<locals>"));
}

ClassNamespaces::ClassNamespaces(nb::handle module, nb::handle monitor, nb::handle func,
                                 nb::handle args, nb::handle kwargs)
    : monitor_(monitor) {
    nb::object modules = nb::getattr(global(module, name<"sys">()), name<"modules">());
    by_value_.add(nb::str("__main__"));
    // Registered by the program, or by the monitor for this run; cloudpickle
    // is only asked when something has loaded it.
    nb::object cloudpickle = support::get_or_none(modules, nb::str("cloudpickle"));
    if (PyModule_Check(cloudpickle.ptr()))
        for (nb::handle registered : call_method(cloudpickle, name<"list_registry_pickle_by_value">()))
            by_value_.add(registered);
    for (nb::handle module_name : nb::list(by_value_)) {
        nb::object mod = support::get_or_none(modules, module_name);
        if (PyModule_Check(mod.ptr())) add_classes_of(nb::handle(PyModule_GetDict(mod.ptr())));
    }
    nb::object globals = support::optional_attr(func, name<"__globals__">());
    if (globals.is_valid()) add_classes_of(globals);
    nb::object keywords = call_method(kwargs, name<"values">());
    for (nb::handle values : {args, nb::handle(keywords)})
        for (nb::handle value : values)
            for (nb::handle cls : nb::handle(Py_TYPE(value.ptr())->tp_mro)) add(cls, 0);
    nb::object classes = call_method(nb::getattr(monitor, name<"_wrapped_classes">()), name<"values">());
    for (nb::handle wrapped : classes) add(nb::borrow(wrapped)[0], 0);
}

void ClassNamespaces::add_classes_of(nb::handle namespace_) {
    if (!PyDict_Check(namespace_.ptr())) return;
    // A list of the values first: adding runs no code of the program, but
    // another thread may change the namespace meanwhile.
    nb::object values = check(PyDict_Values(namespace_.ptr()));
    for (nb::handle value : values) add(value, 0);
}

void ClassNamespaces::add(nb::handle cls, int depth) {
    if (!PyType_Check(cls.ptr())) return;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Built-in and extension classes never travel by value.
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
    nb::object id = support::id_of(cls);
    if (contains(seen_, id)) return;
    check(PySet_Add(seen_.ptr(), id.ptr()));
    nb::object namespace_ = check(PyType_GetDict(type));
    if (!travels_by_value(type, namespace_)) return;
    nb::object copy = check(PyDict_Copy(namespace_.ptr()));
    copies_.emplace_back(nb::borrow(cls), copy);
    if (depth < kNestingDepth) {
        nb::object values = check(PyDict_Values(copy.ptr()));
        for (nb::handle value : values) add(value, depth + 1);
    }
}

void ClassNamespaces::restore() {
    support::LockGuard hold(nb::getattr(monitor_, name<"_scope_lock">()));
    nb::object wrapped = nb::getattr(monitor_, name<"_wrapped_classes">());
    for (const auto& [cls, before] : copies_) {
        nb::object cid = support::id_of(cls);
        bool still_wrapped = contains(wrapped, cid);
        // Twice: setting `__module__` drops `__firstlineno__`, which the
        // second pass sets back.
        for (int pass = 0; pass < 2; ++pass) {
            nb::object now = check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            // `before` is this object's own copy: nothing else changes it.
            while (PyDict_Next(before.ptr(), &pos, &key, &value)) {
                nb::object current = support::dict_entry(now, key);
                if (current.is(value)) continue;
                nb::object restored = nb::borrow(value);
                if (nb::object inner = wrapped_function(value); inner.is_valid()) {
                    // stop() has put the function back meanwhile; or a
                    // wrapper that outlived its monitor gives way to it.
                    if (current.is(inner)) continue;
                    if (!still_wrapped) restored = inner;
                } else if (nb::object inner = wrapped_function(current);
                           inner.is_valid() && inner.is(value)) {
                    continue;  // wrapped meanwhile
                }
                nb::handle k(key);
                support::ignoring_exceptions([&] { nb::setattr(cls, k, restored); });
            }
            nb::object added = check(PyDict_Keys(now.ptr()));
            for (nb::handle key_ : added)
                if (!contains(before, key_))
                    support::ignoring_exceptions([&] { nb::delattr(cls, key_); });
        }
    }
}

}  // namespace ostrel::redadara

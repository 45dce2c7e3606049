// Wrapping and unwrapping: replaces a program's heavy functions and the
// public methods of its classes in place, and puts everything back at stop.
// Every scan and the unwrap hold the monitor's re-entrant scope lock.

#include "prelude.hpp"
#include "parts.hpp"
#include "support/py_lock.hpp"

namespace ostrel::redadara {

namespace {

// A scan starts at _wrap_scope, which hands the bindings of a namespace to _wrap_one; from there a
// class goes to _wrap_class, a module to _maybe_wrap_module, which scans its namespace in turn,
// and a function judged heavy to _register_wrap. Three registries on the monitor carry the state:
// replaced functions, replaced class attributes and modules already scanned, keyed by object id.
// They stop repeated work, and the first two hold the originals that _unwrap_all needs, so a
// replacement must be recorded there to be undone.
bool starts_private(nb::handle attr_name) {
    return truthy(nb::getattr(attr_name, name<"startswith">())("_"));
}

// An object without the attribute counts as unmarked. Scans use this to skip what is already
// replaced, and the unwrap to recognise what it may overwrite.
bool marked(nb::handle obj) { return truthy(attr_or(obj, name<"_redadara_wrapped">(), Py_False)); }

nb::object wrap_scope(nb::handle, nb::handle self, nb::handle namespace_) {
    // The lock has to be re-entrant: a module found during a scan leads back here through
    // _wrap_one and _maybe_wrap_module on the same thread.
    support::LockGuard hold(nb::getattr(self, name<"_scope_lock">()));
    // A snapshot: bindings replaced or added meanwhile do not disturb it.
    nb::list items(call_method(namespace_, name<"items">()));
    for (nb::handle item : items) {
        // Errors are contained per binding, so one object that fails to be inspected does not end
        // the scan of the others.
        support::ignoring_exceptions([&] {
            nb::object binding = nb::borrow(item);
            nb::getattr(self, name<"_wrap_one">())(binding[0], binding[1], namespace_);
        });
    }
    return nb::none();
}

nb::object wrap_one(nb::handle module, nb::handle self, nb::handle attr_name, nb::handle obj,
                    nb::handle namespace_) {
    if (starts_private(attr_name) || marked(obj)) return nb::none();
    // Classes are callable too, so they are sorted out before the callable test; with
    // _wrap_methods off they are left alone.
    if (PyType_Check(obj.ptr())) {
        if (truthy(nb::getattr(self, name<"_wrap_methods">()))) call_method(self, name<"_wrap_class">(), obj);
        return nb::none();
    }
    if (truthy(nb::getattr(global(module, name<"inspect">()), "ismodule")(obj))) {
        call_method(self, name<"_maybe_wrap_module">(), obj);
        return nb::none();
    }
    if (!PyCallable_Check(obj.ptr())) return nb::none();
    // Callables without Python code, such as built-in functions, have no __code__ and stay as they
    // are.
    nb::object code = attr_or(obj, name<"__code__">(), nb::handle());
    if (!code.is_valid()) return nb::none();
    nb::object filename = support::on_exception(
        [&] { return nb::getattr(code, name<"co_filename">()); }, [] { return nb::object(); });
    if (!filename.is_valid()) return nb::none();
    if (!truthy(call_method(self, name<"_is_user_code">(), filename))) return nb::none();
    // The relaxed test is asked only when the first prediction says no; either yes is enough.
    if (!truthy(call_method(self, name<"_predict_heavy">(), obj)) &&
        !truthy(call_method(self, name<"_relaxed_heavy">(), obj)))
        return nb::none();
    nb::getattr(self, name<"_register_wrap">())(obj, attr_name, namespace_);
    return nb::none();
}

nb::object register_wrap(nb::handle module, nb::handle self, nb::handle func, nb::handle attr_name,
                         nb::handle namespace_) {
    // A function is wrapped under the first name a scan meets it by.
    nb::object fid = support::id_of(func);
    nb::object registry = nb::getattr(self, name<"_wrapped">());
    // If f is also bound as g, the scan replaces f and returns here for g, which stays bound to
    // the original function.
    if (contains(registry, fid)) return nb::none();
    nb::object wrapper = global(module, name<"_RedadaraCallable">())(func, self);
    check(PyObject_SetItem(namespace_.ptr(), attr_name.ptr(), wrapper.ptr()));
    // The tuple holds references to the function and its namespace, so the original stays alive
    // for the unwrap while its id is a key.
    nb::object entry = nb::make_tuple(func, attr_name, namespace_);
    check(PyObject_SetItem(registry.ptr(), fid.ptr(), entry.ptr()));
    return nb::none();
}

// Whether the class may get method descriptors: a user class that is
// neither an exception nor an enumeration.
bool wrappable_class(nb::handle module, nb::handle self, nb::handle cls) {
    nb::object cls_file;
    try {
        cls_file = nb::getattr(global(module, name<"inspect">()), "getfile")(cls);
    } catch (nb::python_error& e) {
        // inspect.getfile raises TypeError for a built-in class; a class with no file to be found
        // is not a user class. Other errors go on to the caller.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_OSError)) return false;
        throw;
    }
    if (!truthy(call_method(self, name<"_is_user_code">(), cls_file))) return false;
    return support::on_exception(
        [&] {
            nb::object enum_base = nb::getattr(global(module, name<"enum">()), "Enum");
            // The subclass test gives 1, 0 or -1; check turns -1 into an exception, and the
            // handler below then answers no.
            int exception = PyObject_IsSubclass(cls.ptr(), PyExc_BaseException);
            check(exception);
            if (exception) return false;
            int enumeration = PyObject_IsSubclass(cls.ptr(), enum_base.ptr());
            check(enumeration);
            return !enumeration;
        },
        [] { return false; });
}

// Whether a function was defined in a user file; a failing lookup says no.
bool user_function(nb::handle self, nb::handle raw) {
    return support::on_exception(
        [&] {
            nb::object filename = nb::getattr(nb::getattr(raw, "__code__"), name<"co_filename">());
            return truthy(call_method(self, name<"_is_user_code">(), filename));
        },
        [] { return false; });
}

// Unlike module functions, methods are not asked whether they are heavy: public plain functions
// from user files get a descriptor.
nb::object wrap_class(nb::handle module, nb::handle self, nb::handle cls) {
    nb::object registry = nb::getattr(self, name<"_wrapped_classes">());
    nb::object cid = support::id_of(cls);
    if (contains(registry, cid) || !wrappable_class(module, self, cls)) return nb::none();

    nb::object function_type = nb::getattr(global(module, name<"types">()), "FunctionType");
    nb::object descriptor_class = global(module, name<"_RedadaraMethod">());
    nb::list items;
    // Whatever was replaced is recorded even when a later attribute
    // fails, so that stop() can put it back.
    auto record = [&] {
        // A class in which nothing was replaced gets no entry, so a later scan examines it again.
        if (!items.size()) return;
        nb::object entry = nb::make_tuple(cls, items);
        if (PyObject_SetItem(registry.ptr(), cid.ptr(), entry.ptr()) < 0)
            PyErr_WriteUnraisable(registry.ptr());
    };
    support::finally(
        [&] {
            // The list is a copy, since setting attributes changes the class dictionary during the
            // walk. Inherited methods are not in it; they belong to the base class's own scan.
            nb::list attributes(call_method(nb::getattr(cls, name<"__dict__">()), name<"items">()));
            for (nb::handle attribute : attributes) {
                nb::object attr_name = nb::borrow(attribute)[0];
                nb::object raw = nb::borrow(attribute)[1];
                if (starts_private(attr_name)) continue;
                // The exact type is required, so staticmethod, classmethod and property objects
                // are passed over.
                if (!raw.type().is(function_type)) continue;
                if (marked(raw) || !user_function(self, raw)) continue;
                try {
                    nb::setattr(cls, attr_name, descriptor_class(raw, self, attr_name));
                    // Appended after the assignment succeeded, so the entry lists just what was
                    // really replaced.
                    items.append(nb::make_tuple(attr_name, raw));
                } catch (nb::python_error& e) {
                    // A class that refuses the assignment with one of these errors keeps that
                    // attribute, and the walk goes on.
                    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
                }
            }
        },
        record);
    return nb::none();
}

nb::object maybe_wrap_module(nb::handle, nb::handle self, nb::handle mod) {
    // A missing, None or empty __file__, as with built-in modules, ends here before the user code
    // test.
    nb::object source_file = attr_or(mod, name<"__file__">(), Py_None);
    if (!truthy(source_file) || !truthy(call_method(self, name<"_is_user_code">(), source_file)))
        return nb::none();
    nb::object scanned = nb::getattr(self, name<"_wrapped_modules">());
    nb::object mid = support::id_of(mod);
    if (contains(scanned, mid)) return nb::none();
    // Marked before scanning, so mutual imports end after one scan each.
    support::set_add(scanned, mid);
    call_method(self, name<"_wrap_scope">(), nb::getattr(mod, name<"__dict__">()));
    return nb::none();
}

nb::object unwrap_all(nb::handle module, nb::handle self) {
    support::LockGuard hold(nb::getattr(self, name<"_scope_lock">()));
    nb::object functions = nb::getattr(self, name<"_wrapped">());
    for (nb::handle entry : nb::list(call_method(functions, name<"values">()))) {
        nb::object func = nb::borrow(entry)[0], attr_name = nb::borrow(entry)[1];
        nb::object namespace_ = nb::borrow(entry)[2];
        support::on_exception(
            [&] {
                // A name the program rebound to a plain object, or deleted, stays so.
                if (marked(call_method(namespace_, name<"get">(), attr_name)))
                    check(PyObject_SetItem(namespace_.ptr(), attr_name.ptr(), func.ptr()));
            },
            [&](nb::python_error& e) {
                nb::getattr(global(module, name<"logger">()), "error")(
                    "Failed to unwrap %s: %s", attr_name, e.value());
            });
    }
    // Entries whose restoring failed are dropped too, so a second call does not try them again.
    call_method(functions, name<"clear">());

    nb::object classes = nb::getattr(self, name<"_wrapped_classes">());
    for (nb::handle entry : nb::list(call_method(classes, name<"values">()))) {
        nb::object cls = nb::borrow(entry)[0];
        for (nb::handle item : nb::borrow(entry)[1]) {
            support::ignoring_exceptions([&] {
                nb::object attr_name = nb::borrow(item)[0];
                // Read from the class dictionary, because getattr would run the descriptor's
                // binding or find an inherited attribute instead of the stored object.
                nb::object current =
                    call_method(nb::getattr(cls, name<"__dict__">()), name<"get">(), attr_name);
                if (marked(current)) nb::setattr(cls, attr_name, nb::borrow(item)[1]);
            });
        }
    }
    call_method(classes, name<"clear">());
    // Forgetting the scanned modules lets a later scan enter them again.
    call_method(nb::getattr(self, name<"_wrapped_modules">()), name<"clear">());
    return nb::none();
}

}  // namespace

// The functions above reach one another through attributes of the monitor, so these names must
// match the ones they look up.
PyMethodDef monitor_wrapping_methods[] = {
    OSTREL_METHOD(wrap_scope, "_RedadaraMonitor._wrap_scope", "namespace"),
    OSTREL_METHOD(wrap_one, "_RedadaraMonitor._wrap_one", "name, obj, namespace"),
    OSTREL_METHOD(wrap_class, "_RedadaraMonitor._wrap_class", "cls"),
    OSTREL_METHOD(maybe_wrap_module, "_RedadaraMonitor._maybe_wrap_module", "mod"),
    OSTREL_METHOD(register_wrap, "_RedadaraMonitor._register_wrap", "func_obj, name, namespace"),
    OSTREL_METHOD(unwrap_all, "_RedadaraMonitor._unwrap_all", ""),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

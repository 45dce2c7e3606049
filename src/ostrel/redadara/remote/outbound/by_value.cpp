// By-value registration of user modules. While an offloaded call runs, the
// user module that defines its function is registered with cloudpickle's
// by-value pickling, so its functions and classes travel with their code
// and the remote side need not import the module. Registrations are
// counted per module object: calls running at the same time on several
// threads keep a module registered until the last of them has finished.

#include "prelude.hpp"
#include "parts.hpp"
#include "interception/pickling.hpp"
#include "support/py_lock.hpp"

namespace ostrel::redadara {

namespace {

// The module defining `func` when it qualifies: a loaded module of the
// user's own code with a source file, other than the main script.
nb::object user_module_of(nb::handle module, nb::handle self, nb::handle func) {
    nb::object module_name = attr_or(func, name<"__module__">(), Py_None);
    if (!truthy(module_name) || module_name.equal(nb::str("__main__"))) return nb::object();
    nb::object modules = nb::getattr(global(module, name<"sys">()), name<"modules">());
    nb::object mod = call_method(modules, name<"get">(), module_name);
    if (mod.is_none()) return nb::object();
    nb::object source_file;
    try {
        source_file = nb::getattr(global(module, name<"inspect">()), name<"getfile">())(mod);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) throw;
        return nb::object();  // a built-in module has no file
    }
    if (!truthy(call_method(self, name<"_is_user_code">(), source_file))) return nb::object();
    return mod;
}

nb::object register_by_value(nb::handle module, nb::handle self, nb::handle func) {
    nb::object mod = user_module_of(module, self, func);
    if (!mod.is_valid()) return nb::object(nb::none());
    support::LockGuard held(nb::getattr(self, name<"_by_value_lock">()));
    bool counted = false;
    support::ignoring_exceptions([&] {
        nb::object cloudpickle = nb::module_::import_("cloudpickle");
        adopt_cloudpickle();
        nb::object key = support::id_of(mod);
        nb::object refs = nb::getattr(self, name<"_by_value_refs">());
        nb::object count = nb::getattr(refs, name<"get">())(key, 0);
        if (count.equal(nb::int_(0))) {
            // Registered by other code: it travels by value already, and
            // that registration is theirs to take back, not ours.
            nb::object registry = call_method(cloudpickle, name<"list_registry_pickle_by_value">());
            if (contains(registry, nb::getattr(mod, name<"__name__">()))) return;
            call_method(cloudpickle, name<"register_pickle_by_value">(), mod);
        }
        // Stored only once the registration has returned: a refused
        // registration leaves no count behind.
        nb::object raised = count + nb::int_(1);
        check(PyObject_SetItem(refs.ptr(), key.ptr(), raised.ptr()));
        counted = true;
    });
    return counted ? mod : nb::object(nb::none());
}

nb::object unregister_by_value(nb::handle, nb::handle self, nb::handle mod) {
    if (mod.is_none()) return nb::none();
    support::LockGuard held(nb::getattr(self, name<"_by_value_lock">()));
    nb::object key = support::id_of(mod);
    nb::object refs = nb::getattr(self, name<"_by_value_refs">());
    nb::object count = nb::getattr(refs, name<"get">())(key, 0);
    if (count <= nb::int_(1)) {
        support::ignoring_exceptions([&] {
            nb::getattr(refs, name<"pop">())(key, nb::none());
            call_method(nb::module_::import_("cloudpickle"), name<"unregister_pickle_by_value">(),
                        mod);
        });
    } else {
        nb::object lowered = count - nb::int_(1);
        check(PyObject_SetItem(refs.ptr(), key.ptr(), lowered.ptr()));
    }
    return nb::none();
}

}  // namespace

PyMethodDef monitor_by_value_methods[] = {
    OSTREL_METHOD(register_by_value, "_RedadaraMonitor._register_by_value", "func"),
    OSTREL_METHOD(unregister_by_value, "_RedadaraMonitor._unregister_by_value", "mod"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

// A child made by os.fork() (multiprocessing's default on Linux) inherits
// every running monitor with its wrappers, its service client, whose worker
// process and pipes belong to the parent, its load gate, whose thread the
// child lacks, and its locks, which a thread the child lacks may hold. The
// child's handler detaches each such monitor: it no longer runs, so the
// wrappers call straight through as for a stopped monitor; the parent's
// client is dropped unclosed (closing it would end the parent's worker and
// delete its data keys) and never freed (freeing could flush buffers into
// the parent's pipes); the gate is dropped, not stopped; the locks are new.
// A later stop() in the child, at exit too, then finds nothing to do.

#include <vector>

#include "prelude.hpp"
#include "core/fork.hpp"
#include "core/monitor.hpp"

#include "support/at_fork.hpp"

namespace ostrel::redadara {

namespace {

// The monitor a weak reference of the list holds, or null when it is gone.
nb::object referent(PyObject* ref) {
    PyObject* monitor = nullptr;
    // Fails only for what is no weak reference; the list holds none.
    if (PyWeakref_GetRef(ref, &monitor) < 0) PyErr_Clear();
    return nb::steal(monitor);
}

void detach(nb::handle module, nb::handle monitor) {
    if (!truthy(nb::getattr(monitor, name<"_running">()))) return;
    nb::setattr(monitor, name<"_running">(), Py_False);
    nb::object client = nb::getattr(monitor, name<"_lumbra">());
    // Kept for the rest of the child's life, so that nothing of it runs here.
    if (!client.is_none()) client.release();
    nb::setattr(monitor, name<"_lumbra">(), Py_None);
    nb::setattr(monitor, name<"_load_gate">(), Py_None);
    renew_locks(module, monitor);
}

PyObject* after_fork_in_child(PyObject* module, PyObject*) {
    return support::guarded([&] {
        // The sampling cycles under way are the parent's threads'.
        module_state.cycles_under_way.clear();
        // The parent's locks of redadara() and of the write-backs may be held
        // by a thread the child lacks: the next use makes new ones.
        module_state.entry_lock = nullptr;
        module_state.writeback_lock = nullptr;
        // A copy: detaching runs Python code, which may start a monitor.
        for (const nb::object& monitor : started_monitors())
            support::ignoring_exceptions([&] { detach(module, monitor); });
        return nb::none();
    });
}

PyMethodDef after_fork_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

}  // namespace

std::vector<nb::object> started_monitors() {
    std::vector<nb::object> monitors;
    for (PyObject* ref : module_state.started_monitors)
        if (nb::object monitor = referent(ref); monitor.is_valid()) monitors.push_back(monitor);
    return monitors;
}

void detach_in_forked_children(nb::handle module, nb::handle monitor) {
    auto& started = module_state.started_monitors;
    if (!module_state.fork_handler)
        support::run_in_fork_children(global(module, name<"os">()), &after_fork_def, module,
                                      module_state.fork_handler);
    // Monitors gone since are dropped; a restarted one is there already.
    bool known = false;
    std::erase_if(started, [&](PyObject* ref) {
        nb::object held = referent(ref);
        if (held.is(monitor)) known = true;
        if (held.is_valid()) return false;
        Py_DECREF(ref);
        return true;
    });
    if (!known) started.push_back(check(PyWeakref_NewRef(monitor.ptr(), nullptr)).release().ptr());
}

}  // namespace ostrel::redadara

// The dictionary watcher of the module and the caches it drops (tabled in
// replacements.hpp): a count of changes to the module globals and, per
// watched monitor dictionary, whether it ever held a key that names a
// monitor method. A watcher may run during interpreter finalization: it only
// updates C++ state, which is never freed, and never calls into Python code
// (keys that are not exact strings are taken as shadowing unseen).

#include "core/monitor.hpp"
#include "core/records.hpp"
#include "core/replacements.hpp"
#include "interception/sig_key.hpp"
#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

// Whether `key`, stored into a monitor's dictionary, may hide a method.
bool names_method(PyObject* key) {
    if (!PyUnicode_CheckExact(key)) return true;
    int found = PyDict_Contains(monitor_class.made, key);
    if (found < 0) PyErr_Clear();
    return found != 0;
}

WatchedDict* find(PyObject* dict) {
    for (WatchedDict& entry : module_state.watched_dicts)
        if (entry.dict == dict) return &entry;
    return nullptr;
}

void shadow(WatchedDict& entry) {
    entry.shadowed = true;
    ++module_state.shadow_epoch;
}

// Whether `key`, written into a monitor's dictionary, is the trace hook's
// count of its events, which it rewrites at each one and nothing kept reads.
bool counts_hook_events(PyObject* key) {
    return key && PyUnicode_CheckExact(key) && PyUnicode_EqualToUTF8(key, "_hook_calls");
}

int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    if (dict == module_state.globals) {
        ++module_state.globals_epoch;
        ++module_state.readings_epoch;
        if (event == PyDict_EVENT_DEALLOCATED) module_state.globals = nullptr;
        return 0;
    }
    WatchedDict* entry = find(dict);
    // Any other dictionary watched is one whose entries a kept reading read.
    if (!entry || !counts_hook_events(key)) ++module_state.readings_epoch;
    if (!entry) return 0;
    switch (event) {
        case PyDict_EVENT_ADDED:
        case PyDict_EVENT_MODIFIED:
            if (names_method(key)) shadow(*entry);
            break;
        case PyDict_EVENT_CLONED:
            shadow(*entry);  // keys unseen; taken as shadowing
            break;
        case PyDict_EVENT_DEALLOCATED:
            *entry = module_state.watched_dicts.back();
            module_state.watched_dicts.pop_back();
            break;
        default:  // deletions and clearing hide nothing
            break;
    }
    return 0;
}

// Whether the path's module globals are the objects this module bound.
// Judging runs no Python code, yet reads like any other kept value.
void judge_globals(GlobalsVerdict& verdict) {
    nb::handle module = module_state.module;
    verdict.own_sig_key = verdict.own_path = false;
    try {
        verdict.own_sig_key = is_own_sig_key(global(module, name<"_sig_key">()));
        verdict.own_path = verdict.own_sig_key && module_state.globals &&
                        is_own_local(global(module, name<"_local">())) && own_records(module);
    } catch (nb::python_error&) {
        // a missing global: the full path raises its error
    }
}

// Starts watching a monitor's dictionary, noting whether it already holds
// a key that names a method.
WatchedDict* watch(PyObject* dict) {
    check(PyDict_Watch(module_state.watcher, dict));
    bool shadowed = false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (!shadowed && PyDict_Next(dict, &pos, &key, &value)) shadowed = names_method(key);
    module_state.watched_dicts.push_back({dict, shadowed});
    return &module_state.watched_dicts.back();
}

}  // namespace

void watch_replacements(nb::handle module) {
    module_state.watcher = PyDict_AddWatcher(on_change);
    if (module_state.watcher < 0) throw nb::python_error();
    module_state.globals = PyModule_GetDict(module.ptr());
    check(PyDict_Watch(module_state.watcher, module_state.globals));
    monitor_class.shadow_epoch = &module_state.shadow_epoch;
}

void watch_entries(nb::handle dict) { check(PyDict_Watch(module_state.watcher, dict.ptr())); }

void judge_globals_again() {
    GlobalsVerdict& verdict = module_state.globals_verdict;
    read_kept(verdict.kept, [&] {
        judge_globals(verdict);
        return true;
    });
}

nb::object unreplaced_monitor_dict(nb::handle monitor) {
    // A local refusal makes no `Decision` here, so none may be changed.
    if (!globals_verdict().own_path || !module_state.decision_class.is_unchanged() ||
        !monitor_class.unchanged_for(monitor.ptr()))
        return nb::object();
    nb::object dict = check(PyObject_GenericGetDict(monitor.ptr(), nullptr));
    if (!watchable(dict.ptr())) return nb::object();
    WatchedDict* entry = find(dict.ptr());
    if (!entry) entry = watch(dict.ptr());
    return entry->shadowed ? nb::object() : dict;
}

}  // namespace ostrel::redadara

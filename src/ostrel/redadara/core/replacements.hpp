// Knowing when nothing was replaced. The per-call path runs its own C++
// steps directly only while the module globals it consults, the classes it
// instantiates or calls into and the monitor's instance dictionary still
// hold what this module put there; the interpreter tells us when they
// change, through one dictionary watcher (module globals and monitor
// dictionaries) and the classes' version tags, so the test costs no lookup
// per call. Each cache, and the test that fails when it is not dropped
// (tests/redadara/test_redadara_replacements.py unless named otherwise):
//
// cache (where)         | holds                          | valid while                      | dropped by                           | proven by
// ----------------------+--------------------------------+----------------------------------+--------------------------------------+-----------------------------------------------
// globals verdict       | `_sig_key` is the module's     | the globals' count is the one    | any store into or deletion from the  | test_a_module_global_replaced_is_obeyed_at_
//  (globals_verdict)    | own; so are `_local`, `Action`,| taken before judging             | module dictionary (the watcher       | the_next_call[_local], [_sig_key],
//                       | `Reason`, `Decision`           |                                  | counts it)                           | [Decision], [Action]
// enum members          | `Action.<M>`, `Reason.<M>` as  | the count taken before the read, | the same count; another enum object  | test_a_module_global_replaced_is_obeyed_at_
//  (seen_members,       | last read                      | and the module binds the enum    | bound is read again                  | the_next_call[Action], [Reason]
//  records.hpp)         |                                | itself                           |                                      |
// watched dictionaries  | per monitor instance dict,     | the dictionary lives; a key      | the dictionary's deallocation (a new | test_a_monitor_dictionary_freed_and_made_
//  (watched_dicts)      | whether it ever held a key     | once seen is never forgotten     | dictionary at its address is watched | again_is_watched_afresh,
//                       | that may name a method         |                                  | afresh); such a key marks it         | test_a_method_set_on_the_instance_is_obeyed_at_
//                       |                                |                                  |                                      | the_next_call
// a view's direct calls | no monitor method replaced     | `shadow_epoch` and the class's   | a key that may name a method stored  | test_a_method_replaced_during_the_call_is_
//  (SelfView made on a  | since the view was made        | version tag are those the view   | into any watched dictionary; any     | obeyed_by_that_call
//  watched dictionary)  |                                | was made with                    | change of the class                  |
// class tags (ClassTag: | the version tag the class had  | the type keeps that tag          | any attribute set on the class (a    | test_a_method_set_on_the_class_is_obeyed_and_
//  `_RedadaraMonitor`,  | when last found as made        |                                  | new tag; found as made again after   | undone, test_a_method_set_on_a_record_or_gate_
//  `Decision`,          |                                |                                  | an undo, it is stamped again)        | class_is_obeyed
//  `_LoadGate`)         |                                |                                  |                                      |
// a wrapper's key       | `_sig_key(func)` as made when  | the function's code has the same | a `__code__` of another location     | test_a_function_given_other_code_is_decided_
//  (`_sig`, sig_key.hpp)| the function was wrapped       | file, qualified name and first   | (compared at each call)              | under_its_new_key
//                       |                                | line                             |                                      |
// a wrapper's kept      | what a call or lookup through  | `readings_epoch` is the one taken| any change of a watched dictionary   | test_redadara_method_lookups.py (every test),
//  reading (KeptReading,| the wrapper reads of the       | before reading; the wrapper's    | (the module globals, a monitor's     | test_a_timings_table_replaced_..., test_a_
//  kept_reading.hpp)    | monitor: its running flag,     | slots, the monitor's class tag   | dictionary but for the trace hook's  | minimum_time_lowered_..., test_a_policy_
//                       | policy, tables, clock, gate    | and dictionary, the function's   | event count, a verdict cache, the    | changed_..., test_a_verdict_stored_afresh_
//                       | and its flag, verdicts cached  | code, the gate's class and       | gate's, a thread's holder of its     | is_obeyed_at_the_next_call, test_an_executing_
//                       | for the key                    | dictionary are those it read     | executing set)                       |
//                       |                                |                                  |                                      | set_holder_replaced_..., test_a_function_heavy_
//                       |                                |                                  |                                      | only_under_load_is_decided_once_load_comes
// a thread's executing  | the set `_executing()` gives   | the same count, for the same     | the same count                       | test_an_executing_set_holder_replaced_is_used_
//  set (kept_reading.hpp)| on the thread                 | `_tls`                           |                                      | at_the_next_call
//
// The first two are values read through the module globals, kept with
// kept_read.hpp; a watcher may run during interpreter finalization, so it
// only updates this C++ state and never calls into Python code. Only a
// dictionary with a table of its own is trusted (watchable): an object with
// few attributes keeps them in itself, where a store reaches no watcher, so
// the load gate gives itself such a dictionary.
#pragma once

#include <nanobind/nanobind.h>

#include "core/kept_read.hpp"

namespace ostrel::redadara {

// Registers the module's dictionary watcher, watches its globals and lets
// the monitor's views see the dictionaries it marks; called once while the
// module is built, after every global the path consults is bound.
void watch_replacements(nanobind::handle module);

// Whether every change to `dict` reaches the watcher: a plain dict with a
// table of its own. One that shares an instance's own array of values (an
// object with few attributes) takes attribute stores there, unseen.
inline bool watchable(PyObject* dict) {
    return PyDict_CheckExact(dict) && !reinterpret_cast<PyDictObject*>(dict)->ma_values;
}

// Watches the plain dict `dict`, whose entries a kept reading reads (a
// verdict cache, a thread's holder of its executing set): any change to it
// drops every kept reading (core/kept_reading.hpp).
void watch_entries(nanobind::handle dict);

// Judges the module globals afresh into the state's verdict.
void judge_globals_again();

// The verdict on the path's module globals, for the globals as they are.
inline const GlobalsVerdict& globals_verdict() {
    if (!is_current(module_state.globals_verdict.kept)) judge_globals_again();
    return module_state.globals_verdict;
}

// The monitor's instance dictionary when `monitor` is an instance of the
// unchanged `_RedadaraMonitor` whose dictionary shadows none of its methods,
// the path's module globals (`_local`, `Decision`, `Action`, `Reason`,
// `_sig_key`) are the module's own and `Decision` is unchanged; else an
// invalid object.
nanobind::object unreplaced_monitor_dict(nanobind::handle monitor);

}  // namespace ostrel::redadara

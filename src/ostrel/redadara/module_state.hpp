// What ostrel.redadara keeps for the process, in one place. It is set by
// the module's one initialisation (a second one in the process raises
// ImportError) and read from here only.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/enum_members.hpp"
#include "support/self_methods.hpp"

namespace ostrel::redadara {

// A monitor's instance dictionary under the dictionary watcher, and whether
// it ever held a key that may hide a method.
struct WatchedDict {
    PyObject* dict;  // borrowed: dropped when the dictionary is freed
    bool shadowed;
};

// The compiled token lists of analysis/token_scan.cpp.
struct CompiledTokens;

// A load gate's sampling thread (load/sampling_threads.hpp).
namespace load {
struct SamplingThread;
}

// A gate whose sampling thread ended for a fork, to be started again in the
// parent when it still runs that thread (load/fork_pause.cpp); references kept.
struct PausedSampling {
    PyObject* gate;
    PyObject* thread;
    double last_cycle;  // when its latest cycle began, on the monotonic clock
};

// The last source text parsed, what parsed it and its tree (null when it
// did not parse); all kept references.
struct LastParse {
    PyObject* src = nullptr;
    PyObject* parse = nullptr;
    PyObject* dedent = nullptr;
    PyObject* tree = nullptr;
};

// What a value read through the module globals holds for: the globals'
// count taken before the read (0: nothing kept). See core/kept_read.hpp.
struct GlobalsStamp {
    unsigned long long epoch = 0;
};

// One member of `Action` or `Reason` as last read through the module
// globals, kept while the globals are unchanged (see enum_member).
struct SeenMember {
    PyObject* enum_class = nullptr;  // kept references
    PyObject* member = nullptr;
    GlobalsStamp kept;
};

// The one verdict on the module globals the per-call path consults, judged
// again after any change of the globals (core/replacements.cpp).
struct GlobalsVerdict {
    GlobalsStamp kept;
    bool own_sig_key = false;  // `_sig_key` is the module's own
    bool own_path = false;     // so are `_local`, `Action`, `Reason` and `Decision`
};

// Nothing here is freed at exit, when daemon threads and the dictionary
// watcher may still read it: the members are plain values and pointers, and
// what grows lives on the heap for the process.
struct ModuleState {
    PyObject* module = nullptr;        // the module object, kept for the process
    support::ClassTag monitor_class;   // `_RedadaraMonitor` as made; see SelfView
    support::ClassTag decision_class;  // `Decision` as made
    support::ClassTag gate_class;      // `_LoadGate` as made
    PyObject* made_action = nullptr;   // the enum classes the module made
    PyObject* made_reason = nullptr;
    PyTypeObject* callable_type = nullptr;  // `_RedadaraCallable` and `_RedadaraMethod`,
    PyTypeObject* method_type = nullptr;    // for their pickling
    PyTypeObject* bound_type = nullptr;  // `_BoundRedadara`, for its equality
    PyTypeObject* thunk_type = nullptr;  // the deferred local run of one call

    // The dictionary watcher and what it keeps; what each cache below holds
    // and what drops it is tabled in core/replacements.hpp.
    int watcher = -1;
    PyObject* globals = nullptr;          // the module's dictionary, borrowed
    // Counts the changes of the module globals, so a value read from them
    // stays good while the count is the one taken before it was read.
    unsigned long long globals_epoch = 1;
    GlobalsVerdict globals_verdict;
    // Raised whenever a watched instance dictionary gains a key that may
    // hide a method (see SelfView).
    unsigned long long shadow_epoch = 0;
    // Raised whenever anything a wrapper's kept reading of its monitor may
    // rest on changed (core/kept_reading.hpp); 0 marks no reading kept.
    unsigned long long readings_epoch = 1;
    std::vector<WatchedDict>& watched_dicts = *new std::vector<WatchedDict>();

    // `<Enum>.<Member>` read through the globals, by enum_member_index.
    std::array<SeenMember, kEnumMembers> seen_members{};

    // Made at the first call of `redadara()`: serialises its calls.
    PyObject* entry_lock = nullptr;
    // Made at the first write-back: serialises them
    // (remote/writeback/writeback.cpp).
    PyObject* writeback_lock = nullptr;
    // Weak references to the monitors started in the process, which a child
    // made by os.fork() detaches with the handler registered once
    // (core/fork.cpp).
    std::vector<PyObject*>& started_monitors = *new std::vector<PyObject*>();
    bool fork_handler = false;
    // The exit handler that lets go of the program is registered
    // (core/exit_release.cpp).
    bool exit_release = false;
    // The last cloudpickle dispatch table given the wrappers' reducer, kept
    // (interception/pickling.cpp).
    PyObject* cloudpickle_table = nullptr;
    // `_IMMUTABLE_ATOMS` as bound at import (remote/writeback/atoms.cpp).
    PyObject* import_atoms = nullptr;
    // inspect's isgeneratorfunction, iscoroutinefunction and
    // isasyncgenfunction as they were at import (analysis/safety_chain.cpp).
    std::array<PyObject*, 3> original_predicates{};
    // `ast.walk` as it was at import, and the last parse
    // (analysis/syntax_tree.cpp).
    PyObject* original_ast_walk = nullptr;
    LastParse last_parse;
    // This process's copy of what runs on the worker (remote/run/shims.cpp),
    // and the unpickler of replies, made at the first
    // (remote/reply/reply.cpp).
    PyObject* remote_run = nullptr;
    PyObject* reply_unpickler = nullptr;
    // os.environ's table as last read for a remote run, and what was sent
    // of it (remote/outbound/call_settings.cpp); references kept for the
    // process.
    std::pair<PyObject*, PyObject*> sent_environment{};
    // The key and pickle of the settings last sent
    // (remote/outbound/call_settings.cpp).
    std::pair<PyObject*, PyObject*> sent_settings{};
    // The interpreter options that travel with every call, read at the first
    // (remote/outbound/call_settings.cpp).
    PyObject* interpreter_options = nullptr;
    // numpy's settings as last read, and the objects they were read from;
    // whether those settings hold plain values only (no callable).
    std::pair<PyObject*, PyObject*> sent_numpy{};
    bool sent_numpy_plain = false;
    // The program's files as last sent with a call, by name: (the lines
    // linecache held, the text or None) (remote/outbound/call_self.cpp).
    PyObject* program_files = nullptr;
    // Per library (remote/outbound/library_settings.cpp): its values as last
    // read, and what was sent of them.
    std::array<std::pair<PyObject*, PyObject*>, 5> sent_libraries{};
    // Compiled token lists (analysis/token_scan.cpp), made at first use.
    CompiledTokens* compiled_tokens = nullptr;
    // (gate, thread) of every load-gate cycle under way (load/loop.cpp).
    std::vector<std::pair<PyObject*, PyObject*>>& cycles_under_way =
        *new std::vector<std::pair<PyObject*, PyObject*>>();
    // The sampling threads of the load gates, and those a fork ended
    // (load/sampling_threads.hpp); the fork handlers are registered.
    std::vector<std::shared_ptr<load::SamplingThread>>& sampling_threads =
        *new std::vector<std::shared_ptr<load::SamplingThread>>();
    std::vector<PausedSampling>& paused_sampling = *new std::vector<PausedSampling>();
    bool sampling_fork_handlers = false;
    // What the program's signal handlers raised while the main thread waited
    // for those threads before a fork, raised once os.fork() has returned.
    PyObject* signal_during_fork = nullptr;
    // The frame that called os.fork() on the main thread and the instruction
    // it was at, while the threads wait to start again (a kept reference).
    PyObject* fork_caller = nullptr;
    int fork_caller_at = -1;
};

static_assert(std::is_trivially_destructible_v<ModuleState>);

inline ModuleState module_state;

// The module the methods of its plain classes receive; see self_methods.hpp.
inline PyObject* method_module() { return module_state.module; }

}  // namespace ostrel::redadara

// A wrapper's kept reading of its monitor: what a call or an attribute
// lookup through the wrapper reads of the monitor and of the wrapped
// function, kept in the wrapper for as long as nothing it read can have
// changed, so that the lookup of a light method and the call a decision keeps
// local read no Python attribute at all.
//
// What keeps it true: the module's dictionary watcher raises one count
// (`readings_epoch`) at any change of a dictionary the reading was read from:
// the module globals, the monitor's instance dictionary, its verdict caches,
// and the thread's holder of its executing set. The rest is compared at each
// use: the wrapper's slots, the monitor's class (its version tag) and
// dictionary, and the function's code. A table changed in place (a key added
// to `_demoted`) is no reason to drop a reading: the tables are asked at each
// use where their answer matters. A reading is only taken while nothing a
// program could have replaced is replaced (see unreplaced_monitor_dict), and
// only of values whose tests run no Python code: plain booleans, strings,
// sets and dicts, the default clock.
#pragma once

#include <nanobind/nanobind.h>

#include "core/monitor.hpp"

namespace ostrel::redadara {

// A verdict as the caches hold it: not there yet, False or True.
enum class Known : unsigned char { unknown, no, yes };

// The monitor's policy: "off", "always", "loaded", any other string (the
// branch of "auto"), or something else, whose comparisons may run code.
enum class PolicyKind : unsigned char { unknown, other, off, always, loaded };

class KeptReading {
public:
    // Whether the reading holds for the wrapper's current `monitor`,
    // function and key: nothing it read changed since it was taken.
    bool holds(PyObject* monitor, PyObject* func, PyObject* sig) const {
        // The function's code last: only a kept reading's function is a function.
        return monitor == monitor_ && func == func_ && sig == sig_ && still_holds() &&
               PyFunction_GET_CODE(func) == code_;
    }

    // Whether what it read of the monitor still holds (the wrapper's slots
    // aside): after a call ran code that may have changed the monitor.
    bool still_holds() const {
        return epoch_ == module_state.readings_epoch && Py_TYPE(monitor_) == monitor_class.type &&
               monitor_class.type->tp_version_tag == monitor_version_ && *dict_slot_ == dict_;
    }

    // Takes the reading afresh for the wrapper's `monitor`, `func` (the plain
    // function) and `sig`; reads only, runs no Python code. Where something
    // cannot be kept (a replaced method or global, a monitor of another
    // class, a function that is not plain or whose key moved), nothing is
    // kept. Gives whether the reading holds.
    bool take(nanobind::handle monitor, nanobind::handle func, nanobind::handle sig);

    // Drops the reading and the references it holds.
    void forget();
    int traverse(visitproc visit, void* arg);

    bool running() const { return running_; }
    // The verdicts cached under the key when the reading was taken.
    Known strict() const { return strict_; }
    Known relaxed() const { return relaxed_; }
    // `_demoted` and `_offload_incompatible` when they are plain sets, else null.
    PyObject* demoted() const { return demoted_; }
    PyObject* incompatible() const { return incompatible_; }

    // The dispatcher's own road (decision/dispatch.hpp): the forward window
    // is closed, the clock is the default one and the tables the road
    // writes are plain.
    bool direct() const { return direct_; }
    PolicyKind policy() const { return policy_; }
    PyObject* monitor() const { return monitor_; }
    // What `_under_pressure()` answers, while the gate's flag that the
    // reading kept still holds; else read from the gate (load/pressure.hpp).
    Known pressure() const;
    PyObject* tls() const { return tls_; }
    PyObject* observed() const { return observed_; }
    double min_seconds() const { return min_seconds_; }

private:
    void fill(nanobind::handle monitor, nanobind::handle func, nanobind::handle sig);
    bool read(nanobind::handle dict, nanobind::handle sig);
    void read_gate();

    unsigned long long epoch_ = 0;  // the count when taken; 0: nothing kept
    // Held, so that none is freed and another made at its address unnoticed.
    PyObject* monitor_ = nullptr;
    PyObject* func_ = nullptr;
    PyObject* sig_ = nullptr;
    PyObject* code_ = nullptr;
    // Compared at each use.
    PyObject* dict_ = nullptr;  // the monitor's dictionary, borrowed
    PyObject** dict_slot_ = nullptr;  // where the monitor holds its dictionary
    unsigned int monitor_version_ = 0;
    // Read from the monitor's dictionary; objects borrowed from it, which
    // holds them for as long as the count holds.
    bool running_ = false;
    Known strict_ = Known::unknown, relaxed_ = Known::unknown;
    PyObject* demoted_ = nullptr;
    PyObject* incompatible_ = nullptr;
    bool direct_ = false;
    PolicyKind policy_ = PolicyKind::unknown;
    PyObject* gate_ = nullptr;
    // The gate's flag, kept while the gate's class and dictionary (watched)
    // are those it was read from.
    Known pressure_ = Known::unknown;
    PyObject* gate_dict_ = nullptr;
    PyObject** gate_dict_slot_ = nullptr;
    unsigned int gate_version_ = 0;
    PyObject* tls_ = nullptr;
    PyObject* observed_ = nullptr;
    double min_seconds_ = 0.0;
};

// The calling thread's executing set in `tls` (the monitor's `_tls`), as
// `_executing()` gives it, kept per thread while it stays the set the
// thread's holder holds; null when it is not a plain set in a plain
// `threading.local` (the caller then asks the monitor).
PyObject* kept_executing_set(PyObject* tls);

}  // namespace ostrel::redadara

// Taking, testing and dropping a wrapper's kept reading of its monitor, and
// the per-thread executing set (see kept_reading.hpp).

#include "core/kept_reading.hpp"

#include <cstring>
#include <utility>

#include "core/monitor.hpp"
#include "core/replacements.hpp"
#include "interception/sig_key.hpp"
#include "load/pressure.hpp"
#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

// dict[key] of a plain dict with a string key (no Python code runs), borrowed.
PyObject* entry(nb::handle dict, nb::handle key) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found;
}

Known known(PyObject* verdict) {
    if (verdict == Py_True) return Known::yes;
    if (verdict == Py_False) return Known::no;
    return Known::unknown;  // None, absent, or a value whose truth runs code
}

// The verdict cached in `cache` under `sig`, read directly while the cache is
// a plain dict, which is then watched so that a later store drops the reading.
Known cached_verdict(PyObject* cache, nb::handle sig) {
    if (!cache || !watchable(cache)) return Known::unknown;
    watch_entries(cache);
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(cache, sig.ptr(), &found));
    nb::object held = nb::steal(found);
    return known(found);
}

// The policy string as the admission test compares it.
PolicyKind policy_kind(PyObject* policy) {
    if (!policy || !PyUnicode_CheckExact(policy)) return PolicyKind::unknown;
    if (PyUnicode_EqualToUTF8(policy, "off")) return PolicyKind::off;
    if (PyUnicode_EqualToUTF8(policy, "always")) return PolicyKind::always;
    if (PyUnicode_EqualToUTF8(policy, "loaded")) return PolicyKind::loaded;
    return PolicyKind::other;
}

// `min_seconds` as a double that compares with a duration exactly as Python
// compares them: a float, or an int no larger than a double holds exactly.
bool exact_seconds(PyObject* value, double& seconds) {
    if (value && PyFloat_CheckExact(value)) {
        seconds = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (!value || !PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (whole == -1 && PyErr_Occurred())) return PyErr_Clear(), false;
    constexpr long long exact = 1LL << 53;
    if (whole > exact || whole < -exact) return false;
    seconds = static_cast<double>(whole);
    return true;
}

PyObject* plain_set(PyObject* value) {
    return value && PyAnySet_CheckExact(value) ? value : nullptr;
}

}  // namespace

bool KeptReading::take(nb::handle monitor, nb::handle func, nb::handle sig) {
    KeptReading fresh;
    fresh.fill(monitor, func, sig);
    std::swap(*this, fresh);
    // The reading replaced lets go of its references last: that may run code.
    fresh.forget();
    return epoch_ && epoch_ == module_state.readings_epoch;
}

void KeptReading::fill(nb::handle monitor, nb::handle func, nb::handle sig) {
    // The count before anything is read: a change while reading drops it.
    const unsigned long long before = module_state.readings_epoch;
    if (!PyFunction_Check(func.ptr()) || !yields_key(func.ptr(), sig.ptr())) return;
    nb::object dict = unreplaced_monitor_dict(monitor);
    if (!dict.is_valid() || !monitor_class.type->tp_version_tag) return;
    // Where the monitor keeps its dictionary: fixed for its life, so that a
    // dictionary put in its place is seen by one comparison.
    PyObject** dict_slot = _PyObject_GetDictPtr(monitor.ptr());
    if (!dict_slot || *dict_slot != dict.ptr() || !read(dict, sig)) return;
    epoch_ = before;
    monitor_ = Py_NewRef(monitor.ptr());
    func_ = Py_NewRef(func.ptr());
    sig_ = Py_NewRef(sig.ptr());
    code_ = Py_NewRef(PyFunction_GET_CODE(func.ptr()));
    dict_ = dict.ptr();
    dict_slot_ = dict_slot;
    monitor_version_ = monitor_class.type->tp_version_tag;
}

bool KeptReading::read(nb::handle dict, nb::handle sig) {
    PyObject* running = entry(dict, name<"_running">());
    if (running != Py_True && running != Py_False) return false;
    running_ = running == Py_True;
    strict_ = cached_verdict(entry(dict, name<"_predict_cache">()), sig);
    relaxed_ = cached_verdict(entry(dict, name<"_relaxed_cache">()), sig);
    demoted_ = plain_set(entry(dict, name<"_demoted">()));
    incompatible_ = plain_set(entry(dict, name<"_offload_incompatible">()));

    policy_ = policy_kind(entry(dict, name<"policy">()));
    gate_ = entry(dict, name<"_load_gate">());
    if (gate_) read_gate();
    tls_ = entry(dict, name<"_tls">());
    observed_ = entry(dict, name<"_observed_seconds">());
    direct_ = entry(dict, name<"_forward_open">()) == Py_False && gate_ && tls_ &&
              is_default_clock(entry(dict, name<"_clock">())) && observed_ &&
              PyDict_CheckExact(observed_) &&
              exact_seconds(entry(dict, name<"min_seconds">()), min_seconds_);
    return true;
}

// The gate's flag, kept only where its dictionary reports every store to
// the watcher; each sample's stores then drop the reading.
void KeptReading::read_gate() {
    pressure_ = known_pressure(gate_);
    if (gate_ == Py_None || pressure_ == Known::unknown) return;
    gate_dict_slot_ = _PyObject_GetDictPtr(gate_);
    gate_dict_ = gate_dict_slot_ ? *gate_dict_slot_ : nullptr;
    gate_version_ = Py_TYPE(gate_)->tp_version_tag;
    if (!gate_dict_ || !watchable(gate_dict_) || !gate_version_) {
        pressure_ = Known::unknown;
        return;
    }
    watch_entries(gate_dict_);
}

Known KeptReading::pressure() const {
    if (gate_ == Py_None) return Known::no;
    bool kept = pressure_ != Known::unknown && Py_TYPE(gate_)->tp_version_tag == gate_version_ &&
                *gate_dict_slot_ == gate_dict_;
    return kept ? pressure_ : known_pressure(gate_);
}

void KeptReading::forget() {
    epoch_ = 0;
    for (PyObject** held : {&monitor_, &func_, &sig_, &code_}) Py_CLEAR(*held);
}

int KeptReading::traverse(visitproc visit, void* arg) {
    for (PyObject* held : {monitor_, func_, sig_, code_}) Py_VISIT(held);
    return 0;
}

namespace {

// One thread's executing set of one `_tls`, while the count holds.
struct ThreadExecuting {
    PyObject* tls = nullptr;  // compared only
    PyObject* set = nullptr;  // borrowed from the thread's holder, which is watched
    unsigned long long epoch = 0;
};

thread_local ThreadExecuting thread_executing;

bool plain_thread_local(PyObject* tls) {
    return std::strcmp(Py_TYPE(tls)->tp_name, "_thread._local") == 0;
}

}  // namespace

PyObject* kept_executing_set(PyObject* tls) {
    ThreadExecuting& kept = thread_executing;
    if (kept.epoch == module_state.readings_epoch && kept.tls == tls) return kept.set;
    const unsigned long long before = module_state.readings_epoch;
    kept.epoch = 0;
    if (!plain_thread_local(tls)) return nullptr;
    nb::object set = executing_set(tls);  // made and stored at the thread's first call
    // The thread's own dictionary of `tls`, where `stack` is found.
    nb::object holder = nb::getattr(tls, name<"__dict__">());
    if (!watchable(holder.ptr()) || !PyAnySet_CheckExact(set.ptr()) ||
        entry(holder, name<"stack">()) != set.ptr())
        return nullptr;
    watch_entries(holder);
    kept = {tls, set.ptr(), before};
    return kept.set;
}

}  // namespace ostrel::redadara

// The list of the load gates' sampling threads, the wait between two
// samples, and the start of a sampling thread; see sampling_threads.hpp.

#include "load/sampling_threads.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "load/gate.hpp"
#include "support/without_gil.hpp"

namespace ostrel::redadara::load {

namespace {

// Longer waits are waited in pieces of this length: a duration beyond it
// would overflow the clock's time points.
constexpr double kLongestWait = 1e6;

}  // namespace

void SamplingThread::wake() {
    {
        std::lock_guard hold(mutex);
        woken = true;
    }
    changed.notify_all();
}

std::shared_ptr<SamplingThread> list_sampling_thread(nb::handle gate, nb::handle thread,
                                                     double last_cycle) {
    auto entry = std::make_shared<SamplingThread>();
    entry->gate = gate.ptr();
    entry->thread = Py_NewRef(thread.ptr());
    entry->last_cycle = last_cycle;
    module_state.sampling_threads.push_back(entry);
    return entry;
}

std::shared_ptr<SamplingThread> listed_sampling_thread(nb::handle gate, nb::handle thread) {
    for (const auto& entry : module_state.sampling_threads)
        if (entry->gate == gate.ptr() && entry->thread == thread.ptr()) return entry;
    return nullptr;
}

namespace {

// Off the list, its Thread let go of.
void forget(const std::shared_ptr<SamplingThread>& entry) {
    std::erase(module_state.sampling_threads, entry);
    Py_CLEAR(entry->thread);
}

}  // namespace

void unlist_sampling_thread(const std::shared_ptr<SamplingThread>& entry) {
    forget(entry);
    {
        std::lock_guard hold(entry->mutex);
        entry->ended = true;
    }
    entry->changed.notify_all();
}

void wake_sampling_threads(nb::handle gate) {
    std::vector<std::shared_ptr<SamplingThread>> unstarted;
    for (const auto& entry : module_state.sampling_threads) {
        if (entry->gate != gate.ptr()) continue;
        entry->wake();
        if (!entry->ident) unstarted.push_back(entry);
    }
    // A thread whose loop has not begun lists itself again if it ever runs;
    // one that never does (its start failed or never came) is forgotten.
    for (const auto& entry : unstarted) forget(entry);
}

double wait_length(nb::handle seconds) {
    double length = to_double(seconds);
    if (std::isnan(length)) support::raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    if (length < 0) support::raise(PyExc_ValueError, "sleep length must be non-negative");
    return length;
}

void wait_between_samples(SamplingThread& entry, double seconds) {
    support::without_gil([&] {
        std::unique_lock hold(entry.mutex);
        for (double left = seconds; left > 0 && !entry.woken; left -= kLongestWait)
            entry.changed.wait_for(hold, std::chrono::duration<double>(std::min(left, kLongestWait)),
                                   [&] { return entry.woken; });
        return 0;
    });
}

double monotonic_now() {
    PyTime_t now;
    check(PyTime_Monotonic(&now));
    return PyTime_AsSecondsDouble(now);
}

void start_sampling_thread(nb::handle module, nb::handle gate, double last_cycle) {
    nb::dict options;
    options["target"] = nb::getattr(gate, name<"_loop">());
    options["daemon"] = true;
    options["name"] = "ostrel-overflow-load";
    nb::object thread_class = nb::getattr(global(module, name<"threading">()), "Thread");
    nb::object thread = check(PyObject_Call(thread_class.ptr(), nb::tuple().ptr(), options.ptr()));
    // Listed before it runs, so that a fork from now on finds it; set as the
    // gate's thread before it runs: a loop goes on only while it is that.
    auto entry = list_sampling_thread(gate, thread, last_cycle);
    try {
        nb::setattr(gate, name<"_thread">(), thread);
        call_method(thread, name<"start">());
    } catch (...) {
        unlist_sampling_thread(entry);
        throw;
    }
}

}  // namespace ostrel::redadara::load

// The sampling threads of the load gates, and how each is made to end at
// once: by stop(), and before the program forks.
//
// A fork from a process with more than one thread warns (the interpreter
// counts the process's threads as the system does) and may leave the child
// a lock that a thread it lacks holds. So the sampling thread is not
// running at the moment of a fork: the handler that runs before it wakes
// each sampling thread from its wait between two samples, lets it finish
// the cycle it may be in (with the GIL released), and joins it; once the
// fork is done the parent starts a new thread for each gate that is still
// running, which samples when the next sample was due. A wait between two
// samples is therefore a wait with the GIL released that its thread's
// entry can end early, not a sleep.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "prelude.hpp"

namespace ostrel::redadara::load {

// One sampling thread: made by the gate's start() before the thread runs
// (or by a loop run on a thread of its own), in the module's list until its
// loop returns. It holds its Thread object while it is listed (the Thread's
// target holds the gate) and lets go of it, with the GIL, as it leaves the
// list: a waiter that holds the entry without the GIL never frees a Python
// object with it.
struct SamplingThread {
    PyObject* gate = nullptr;    // compared; alive while the thread is listed
    PyObject* thread = nullptr;  // a kept reference while listed, then null
    unsigned long ident = 0;     // the thread's, once its loop runs
    unsigned long native_id = 0; // the system's id of the thread, once its loop runs
    double last_cycle = 0.0;     // monotonic seconds its latest cycle began; 0: none yet
    bool leave = false;          // the loop is to end: a fork comes (with the GIL)

    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;  // a wait ends at once (under `mutex`)
    bool ended = false;  // the loop has returned (under `mutex`)

    // Ends the thread's current and every later wait.
    void wake();
};

// Lists a new entry for `thread` of `gate`; `last_cycle` is when the gate's
// latest cycle began (0: none, the first sample is taken at once).
std::shared_ptr<SamplingThread> list_sampling_thread(nb::handle gate, nb::handle thread,
                                                     double last_cycle);

// The listed entry of `thread` of `gate`, or null.
std::shared_ptr<SamplingThread> listed_sampling_thread(nb::handle gate, nb::handle thread);

// Takes `entry` off the list and marks its loop ended.
void unlist_sampling_thread(const std::shared_ptr<SamplingThread>& entry);

// Ends the waits of every listed thread of `gate`.
void wake_sampling_threads(nb::handle gate);

// A wait's length in seconds: float(`seconds`); a negative or NaN length
// raises ValueError, as time.sleep does.
double wait_length(nb::handle seconds);

// Waits, with the GIL released, `seconds` or until the entry is woken.
void wait_between_samples(SamplingThread& entry, double seconds);

// Now on the monotonic clock, in seconds.
double monotonic_now();

// Starts a new sampling thread for `gate` and makes it the gate's
// `_thread`. With a `last_cycle` (a thread started again after a fork), its
// first sample is taken one sampling interval after that, else at once.
void start_sampling_thread(nb::handle module, nb::handle gate, double last_cycle = 0.0);

// Registers, once per process, the handlers that stop the sampling threads
// before a fork and start them again after it in the parent.
void pause_sampling_at_forks(nb::handle module);

}  // namespace ostrel::redadara::load

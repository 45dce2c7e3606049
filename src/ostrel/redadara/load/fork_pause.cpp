// The load gates' sampling threads stopped before a fork and started again
// after it in the parent; see sampling_threads.hpp.
//
// The handler before the fork runs on the forking thread, with the GIL. It
// runs no Python code while it waits for the threads: the program's signal
// handlers run between two bytecodes of the main thread, and what one
// raised inside a fork handler would be lost (the interpreter only reports
// it). So it wakes the threads and waits for their loops to return in C++
// with the GIL released (a thread in the middle of a cycle finishes it),
// and joins each through its thread handle's C methods once the thread has
// finished, so that the system counts one thread less when fork() runs and
// when the interpreter counts the threads after it. A joined thread is
// still counted until the system has reaped it, a moment after the join
// (longer on a loaded machine), so on Linux the handler also waits for its
// entry in /proc/self/task to go. It waits
// kForkWaitSeconds at most: a thread held up longer (by a lock the forking
// thread holds) is left to end after its cycle, and the fork goes on with
// it. A fork from a sampling thread itself leaves that thread be. A signal
// that came meanwhile has its handler run at the end of the wait, and what
// the handler raised is raised in the program once os.fork() has returned,
// rather than in the next fork handler's code, which would lose it.

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "prelude.hpp"
#include "load/sampling_threads.hpp"
#include "support/at_fork.hpp"
#include "support/program_signal.hpp"
#include "support/without_gil.hpp"

namespace ostrel::redadara::load {

namespace {

constexpr auto kForkWaitSeconds = std::chrono::duration<double>(1.0);
constexpr auto kJoinPoll = std::chrono::microseconds(50);

using Clock = std::chrono::steady_clock;

// A thread that is to end for the fork.
struct Ending {
    std::shared_ptr<SamplingThread> entry;
    nb::object gate, thread;
};

bool has_ended(SamplingThread& entry) {
    std::lock_guard hold(entry.mutex);
    return entry.ended;
}

void poll_pause() {
    support::without_gil([] {
        std::this_thread::sleep_for(kJoinPoll);
        return 0;
    });
}

// Once a Thread's run has returned, its handle is done a moment later and
// its join then returns at once. Whether it was joined before the deadline.
bool join_finished(nb::handle thread, Clock::time_point deadline) {
    nb::object handle = support::optional_attr(thread, nb::str("_handle"));
    if (!handle.is_valid()) return false;
    nb::object is_done = nb::getattr(handle, "is_done");
    while (!truthy(is_done())) {
        if (Clock::now() >= deadline) return false;
        poll_pause();
    }
    call_method(handle, name<"join">());
    return true;
}

// Waits until the system no longer counts the joined thread `native_id`
// among the process's threads, or the deadline. Elsewhere than on Linux
// the interpreter counts the threads it knows, of which a joined one is
// no longer part.
void wait_until_reaped([[maybe_unused]] unsigned long native_id,
                       [[maybe_unused]] Clock::time_point deadline) {
#ifdef __linux__
    if (!native_id) return;
    std::string task = "/proc/self/task/" + std::to_string(native_id);
    while (access(task.c_str(), F_OK) == 0 && Clock::now() < deadline) poll_pause();
#endif
}

PyObject* before_fork(PyObject*, PyObject*) {
    return support::guarded([&] {
        unsigned long forking = PyThread_get_thread_ident();
        std::vector<Ending> ending;
        for (const auto& entry : module_state.sampling_threads) {
            if (entry->ident == forking) continue;
            entry->leave = true;
            ending.push_back({entry, nb::borrow(entry->gate), nb::borrow(entry->thread)});
        }
        for (Ending& one : ending) one.entry->wake();
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(kForkWaitSeconds);
        support::without_gil([&] {
            for (Ending& one : ending) {
                std::unique_lock hold(one.entry->mutex);
                one.entry->changed.wait_until(hold, deadline, [&] { return one.entry->ended; });
            }
            return 0;
        });
        for (Ending& one : ending) {
            if (has_ended(*one.entry) && join_finished(one.thread, deadline))
                wait_until_reaped(one.entry->native_id, deadline);
            module_state.paused_sampling.push_back(
                {one.gate.release().ptr(), one.thread.release().ptr(), one.entry->last_cycle});
        }
        if (!ending.empty() && !module_state.signal_during_fork && PyErr_CheckSignals() < 0)
            module_state.signal_during_fork = PyErr_GetRaisedException();
        return nb::none();
    });
}

// A new thread for `gate` if it still runs `thread`, the one the fork
// ended (a stop() meanwhile, or a start() of another, leave it be), taking
// its next sample when it was due. A start that raised leaves the ended
// thread the gate's again: a later try starts one, and a thread that the
// failed start launched all the same ends at its first test.
void restart_sampling(nb::handle module, nb::handle gate, nb::handle thread, double last_cycle) {
    if (!truthy(nb::getattr(gate, name<"_running">())) ||
        !nb::getattr(gate, name<"_thread">()).is(thread))
        return;
    try {
        start_sampling_thread(module, gate, last_cycle);
    } catch (nb::python_error&) {
        if (PyObject_SetAttr(gate.ptr(), name<"_thread">().ptr(), thread.ptr()) < 0)
            PyErr_Clear();
        throw;
    }
}

// Each gate whose thread the fork ended gets a new one. A thread that
// cannot be started leaves the gate without one, as a failed sample leaves
// its flag: the program goes on. But the program's own signal handlers run
// between the bytecodes of a thread's start on the main thread, and what
// one raised (an alarm's time-out), or an interrupt, is the program's: it
// goes on to the program, and that gate and those after it stay paused
// for the next try.
void resume_sampling(nb::handle module) {
    std::vector<PausedSampling> paused;
    paused.swap(module_state.paused_sampling);
    for (std::size_t at = 0; at < paused.size(); ++at) {
        const PausedSampling& one = paused[at];
        nb::object gate = nb::borrow(one.gate), thread = nb::borrow(one.thread);
        try {
            support::on_exception(
                [&] { restart_sampling(module, gate, thread, one.last_cycle); },
                [&](nb::python_error& e) { support::pass_program_signal(e); });
        } catch (...) {
            auto& kept = module_state.paused_sampling;
            kept.insert(kept.begin(), paused.begin() + static_cast<std::ptrdiff_t>(at),
                        paused.end());
            throw;
        }
        Py_DECREF(one.gate);
        Py_DECREF(one.thread);
    }
}

// What a signal handler raised during the wait before the fork, raised now.
PyObject* raise_signal_during_fork() {
    PyObject* raised = std::exchange(module_state.signal_during_fork, nullptr);
    if (!raised) Py_RETURN_NONE;
    PyErr_SetRaisedException(raised);
    return nullptr;
}

// Whether the main thread may still be inside os.fork(): the interpreter
// runs the after-fork hooks in the order they were registered and counts
// the threads for its warning after the last one, and a hook of Python code
// registered after ours (logging's, when logging is imported after the
// monitor started) runs pending calls. It is so while the frame that called
// os.fork() is below the current one and still at the call.
bool fork_under_way() {
    auto* caller = reinterpret_cast<PyFrameObject*>(module_state.fork_caller);
    if (!caller) return false;
    PyFrameObject* current = PyEval_GetFrame();
    if (!current || current == caller) return false;  // os.fork() has returned
    nb::object below = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(current)));
    while (below.is_valid() && below.ptr() != module_state.fork_caller)
        below = nb::steal(reinterpret_cast<PyObject*>(
            PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(below.ptr()))));
    return below.is_valid() && PyFrame_GetLasti(caller) == module_state.fork_caller_at;
}

// Run by the main thread once os.fork() has returned; an exception the
// program's own signal handler raised meanwhile, or during the wait before
// the fork, goes on there, as in the program's code. Gates still paused
// then are tried again at the next pending call.
int resume_sampling_pending(void*) {
    // Too early: again at the next pending call.
    if (fork_under_way() && Py_AddPendingCall(resume_sampling_pending, nullptr) == 0) return 0;
    Py_CLEAR(module_state.fork_caller);
    PyObject* done = support::guarded([] {
        resume_sampling(module_state.module);
        return nb::steal(raise_signal_during_fork());
    });
    if (!module_state.paused_sampling.empty())
        Py_AddPendingCall(resume_sampling_pending, nullptr);
    if (!done) return -1;
    Py_DECREF(done);
    return 0;
}

// Whether this is the main thread, known without running Python code; one
// that cannot be told counts as another.
bool on_main_thread() {
    nb::object threading = nb::steal(PyImport_GetModule(name<"threading">().ptr()));
    if (!threading.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::object main = support::optional_attr(threading, nb::str("_main_thread"));
    nb::object ident =
        main.is_valid() ? support::optional_attr(main, nb::str("_ident")) : nb::object();
    if (!ident.is_valid() || !PyLong_Check(ident.ptr())) return false;
    unsigned long value = PyLong_AsUnsignedLong(ident.ptr());
    if (PyErr_Occurred()) PyErr_Clear();
    return value == PyThread_get_thread_ident();
}

// The interpreter counts the parent's threads for its warning after the
// fork handlers have run: on the main thread, the new threads start once
// os.fork() has returned, as a pending call. A fork from another thread
// leaves two threads at least, which the plain run has too: they start now.
PyObject* after_fork_in_parent(PyObject* module, PyObject*) {
    if (module_state.paused_sampling.empty() && !module_state.signal_during_fork) Py_RETURN_NONE;
    if (on_main_thread()) {
        PyFrameObject* caller = PyEval_GetFrame();
        Py_XSETREF(module_state.fork_caller, Py_XNewRef(reinterpret_cast<PyObject*>(caller)));
        module_state.fork_caller_at = caller ? PyFrame_GetLasti(caller) : -1;
        if (Py_AddPendingCall(resume_sampling_pending, nullptr) == 0) Py_RETURN_NONE;
        Py_CLEAR(module_state.fork_caller);
    }
    PyObject* done = support::guarded([&] {
        resume_sampling(module);
        return nb::none();
    });
    Py_XDECREF(done);
    // Left with no better place, the interpreter reports it.
    return done ? raise_signal_during_fork() : nullptr;
}

// The parent's sampling threads are not the child's: their entries and what
// the fork ended are dropped, never freed (a thread the child lacks may
// hold an entry's mutex).
PyObject* after_fork_in_child(PyObject*, PyObject*) {
    new std::vector(std::move(module_state.sampling_threads));
    module_state.sampling_threads.clear();
    module_state.paused_sampling.clear();
    // The signal came to the parent.
    Py_CLEAR(module_state.signal_during_fork);
    Py_CLEAR(module_state.fork_caller);
    Py_RETURN_NONE;
}

PyMethodDef before_fork_def = {"_pause_sampling", before_fork, METH_NOARGS, nullptr};
PyMethodDef after_in_parent_def = {"_resume_sampling", after_fork_in_parent, METH_NOARGS,
                                   nullptr};
PyMethodDef after_in_child_def = {"_drop_sampling", after_fork_in_child, METH_NOARGS, nullptr};

}  // namespace

void pause_sampling_at_forks(nb::handle module) {
    if (module_state.sampling_fork_handlers) return;
    support::register_at_fork(global(module, name<"os">()), &before_fork_def,
                              &after_in_parent_def, &after_in_child_def, module,
                              module_state.sampling_fork_handlers);
}

}  // namespace ostrel::redadara::load

// Daemon threads at interpreter exit.
//
// The hazard: once finalization has begun, CPython 3.13 ends any other
// thread that wants the GIL back with pthread_exit, a forced unwind of its
// stack that runs without the GIL while the main thread tears the
// interpreter down. Any C-API call our C++ makes can be that moment: a call
// of the user's function (which may sleep or let numpy release the GIL), a
// logger, a clock, a lock's acquire, even a Py_DECREF that runs a __del__.
// Unwinding our frames then would run destructors that touch Python objects
// (nb::object, nb::python_error, LockGuard, Py_LeaveRecursiveCall) without
// the GIL, or end in a noexcept boundary: the process crashes. No set of
// guarded call sites can close that, so the guard is not at the call sites.
//
// The mechanism: every module links thread_exit.cpp (the CMake function
// `ostrel_module` adds it), which puts a filter in front of the C++
// runtime's personality routine, the function the unwinder asks, frame by
// frame, what to run while unwinding. For a forced unwind on a thread that
// has no thread state while the interpreter finalizes — exactly the threads
// CPython ends — the filter parks the thread at the first frame of ours the
// unwind reaches, before that frame's destructors or handlers run. The
// CPython frames it passed on the way are C and run nothing (another
// library's C++ frames run their own cleanups, as they would without us).
// That is what CPython 3.14 does from the start: it hangs such threads in
// take_gil. The thread sleeps, touching nothing, until the process ends.
// Every other exception, and a forced unwind for any other reason, goes to
// the C++ runtime unchanged.
//
// What follows for the code:
// - Safety belongs to the frames, not to the threads or the call sites. A
//   new thread — a `threading.Thread` whose target is a C++ method, as the
//   load gate's sampler, serve's liveness thread, the prewarm thread or the
//   upload workers of an executor — is covered with nothing to do, and so is
//   a user's daemon thread inside a wrapped call. Give each a subprocess
//   exit test (tests/test_thread_exit.py) all the same.
// - RAII handles need no exit checks, and `catch (...)` needs no special
//   case at exit: neither runs for such a thread. A `catch (...)` must still
//   rethrow, as any handler that is not a boundary must.
// - A parked thread keeps what it holds: its references, and the Python
//   locks it had taken. Exit handlers run before finalization, while every
//   thread still runs; code that runs during finalization (a __del__, a
//   weakref callback) must not wait for a lock a worker may hold.
// - Threads are `threading.Thread` objects (their names and daemon flags are
//   observable). A thread started in C++ that takes the GIL would be ended
//   the same way and is covered the same way: its frames are ours.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

namespace ostrel::support {

// Blocks the calling thread for good, touching nothing.
[[noreturn]] inline void park_exiting_thread() noexcept {
    for (;;) pause();
}

// Whether the personality filter of thread_exit.cpp found the C++ runtime's
// routine to forward to; checked when a module is imported.
bool exit_unwinding_ready() noexcept;

}  // namespace ostrel::support

// The program's own signal handlers while our code runs.
//
// A handler the program installed with signal.signal (a SIGALRM time-out,
// say) runs on the main thread between two bytecodes of whatever runs
// there, our code and the libraries it calls included, and what it raises
// is the program's: it must reach the program as it would through a plain
// call. The libraries on the way wrap it (cloudpickle's pickling and the
// client in their serialisation errors, httpx a TimeoutError in a transport
// error) or swallow it (a best-effort step, a retried part); told apart
// afterwards by its traceback, it is lost wherever a library dropped the
// chain or the exception itself.
//
// So it is caught where it is raised. `watching_signals(owner, body)` runs
// `body` under a watch. On the main thread, while some handler is a Python
// function, the outermost watch of the module takes a sys.monitoring tool
// id (4, else 3: one per module, held only while it runs) and sets the
// local events PY_START and PY_RETURN on the handlers' code objects; a
// handler's start turns the global PY_UNWIND event on and its end off
// again, so that nothing but a running handler is ever looked at, and the
// exception that leaves a handler's frame is recorded: the very object.
// Then, within the watch:
// - it is an interrupt, as KeyboardInterrupt is, to every handler of ours:
//   `on_exception` lets it pass and `is_interrupt` is true for it and for
//   any exception whose chain (cause, context) holds it;
// - when `body` ends, a failure whose chain holds it is replaced by it, so
//   the program gets its own object; one that something swallowed is
//   raised then, in place of the result or of an ordinary failure;
// - `raise_program_signal()` raises one that something swallowed so far
//   (where a call is about to commit), and `signals_committed()` leaves the
//   alarms the program's own code handles from then on to it.
// Without a watch (another thread, no Python handler, no free tool id, a
// handler installed meanwhile), `pass_program_signal` still knows such an
// exception, where the chain kept it, by a frame of its traceback that runs
// a handler's code.
#pragma once

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

namespace detail {

struct ArmedWatch;  // program_signal.cpp

// One watch on the stack of its thread; the innermost is the thread's.
struct SignalWatch {
    explicit SignalWatch(const char* owner);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // When `body` has ended, with its Python failure or none: disarms, then
    // raises what the program must get instead; returns when that is
    // `failure` itself, or nothing. `cpp_failure`: a C++ exception is on
    // its way, and nothing is raised.
    void end(const nb::python_error* failure, bool cpp_failure = false);

    SignalWatch* outer;
    ArmedWatch* armed = nullptr;  // the outermost watch's, or null
    bool owns = false;            // the outermost: it disarms
    bool ended = false;
    bool committed = false;  // what is swallowed from here on is left alone
    Py_ssize_t since = 0;    // the records this watch may raise begin here
};

}  // namespace detail

// `body()` under a watch of the program's signal handlers (see above);
// `owner` names the module's monitoring tool.
template <class Body>
std::invoke_result_t<Body&> watching_signals(const char* owner, Body&& body) {
    detail::SignalWatch watch(owner);
    return finishing(body, [&](const nb::python_error* how, bool failed) {
        watch.end(how, failed && !how);
    });
}

// Raises the first exception a handler raised within this thread's watch
// that something swallowed since it began (or since `signals_committed`).
void raise_program_signal();

// From here on the watch leaves to the program what its own code does with
// its alarms: one it swallows is not raised again at the watch's end.
void signals_committed() noexcept;

// When `e` is, or holds in its chain, an exception that one of the
// program's Python signal handlers raised, raises that very exception (in
// place of a wrapper); else returns. Known as recorded by this thread's
// watch, else by a frame of its traceback that runs the code of a handler
// installed now: for what no watch saw, on the main thread only.
void pass_program_signal(const nb::python_error& e);

}  // namespace ostrel::support

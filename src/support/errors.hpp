// Moving errors between C++ and the interpreter.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <type_traits>
#include <utility>

#include "support/names.hpp"
#include "support/thread_exit.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// Sets a Python exception and unwinds to the nearest `guarded` boundary.
template <class... Args>
[[noreturn]] inline void raise(PyObject* type, const char* format, Args&&... args) {
    PyErr_Format(type, format, std::forward<Args>(args)...);
    throw nb::python_error();
}

// `raise exc`, for an exception instance.
[[noreturn]] inline void raise_instance(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// Raises the exception object `exc` again as it is: its traceback, cause
// and context kept (PyErr_SetObject would give it a new context).
[[noreturn]] inline void raise_again(nb::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

// Throws the pending Python error when `status` reports failure (-1 or null).
inline void check(int status) {
    if (status < 0) throw nb::python_error();
}
inline nb::object check(PyObject* owned) {
    if (!owned) throw nb::python_error();
    return nb::steal(owned);
}

// Runs `body` at a C-API boundary: a thrown error becomes the pending
// Python exception and the boundary returns null.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (abi::__forced_unwind&) {
        // A thread ended by other means than the exiting interpreter (which
        // parks its threads earlier, see thread_exit.hpp) cannot cross this
        // noexcept boundary either.
        park_exiting_thread();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// While alive, `exc` is the exception being handled, so that an exception
// raised meanwhile carries it as its context, as inside an `except` block.
class Handling {
public:
    explicit Handling(nb::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

// Whether `e` is, or holds in its chain, an exception that one of the
// program's own signal handlers raised within a watch on this thread
// (program_signal.hpp, which every module links).
bool is_program_signal(const nb::python_error& e) noexcept;

// What no handler of ours takes for a failure: an exception outside the
// `Exception` family (KeyboardInterrupt, SystemExit), or the program's own
// alarm, however a library wrapped it.
inline bool is_interrupt(const nb::python_error& e) noexcept {
    return !e.matches(PyExc_Exception) || is_program_signal(e);
}

// `try: body() except Exception as e: handler(e)`: only the `Exception`
// family is caught (interrupts pass, the program's alarm among them), and
// an error the handler raises carries `e` as its context, as in an
// `except` block. The handler takes the caught `nb::python_error&`, or
// nothing.
template <class Body, class Handler>
std::invoke_result_t<Body&> on_exception(Body&& body, Handler&& handler) {
    try {
        return body();
    } catch (nb::python_error& e) {
        if (is_interrupt(e)) throw;
        Handling handling(e.value());
        if constexpr (std::is_invocable_v<Handler&, nb::python_error&>)
            return handler(e);
        else
            return handler();
    }
}

// `try: step() except Exception: pass`
template <class Step>
void ignoring_exceptions(Step&& step) {
    on_exception([&] { step(); }, [] {});
}

// `try: return body() finally: cleanup(how)`, where the cleanup learns how
// the body ended: `how` is the Python error it raised, or null after a
// return or a C++ exception (`failed` tells them apart). After a failed
// body an error of the cleanup's own carries the body's as its context and
// replaces it, else the body's error goes on unchanged. A function, not a
// destructor, so that nothing touches Python while a thread unwinds.
template <class Body, class Cleanup>
std::invoke_result_t<Body&> finishing(Body&& body, Cleanup&& cleanup) {
    auto run = [&]() -> std::invoke_result_t<Body&> {
        try {
            return body();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (nb::python_error& e) {
            Handling handling(e.value());
            cleanup(&e, true);
            throw;
        } catch (...) {
            cleanup(nullptr, true);
            throw;
        }
    };
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        run();
        cleanup(nullptr, false);
    } else {
        auto result = run();
        cleanup(nullptr, false);
        return result;
    }
}

// `try: return body() finally: cleanup()`
template <class Body, class Cleanup>
std::invoke_result_t<Body&> finally(Body&& body, Cleanup&& cleanup) {
    return finishing(body, [&](const nb::python_error*, bool) { cleanup(); });
}

// `try: return body() finally: closable.close()`
template <class Body>
std::invoke_result_t<Body&> closing(nb::handle closable, Body&& body) {
    return finally(body, [&] { nb::getattr(closable, name<"close">())(); });
}

}  // namespace ostrel::support

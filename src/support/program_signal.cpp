// Recording what the program's own signal handlers raise; see
// program_signal.hpp. Every module links this file (the CMake function
// `ostrel_module` adds it), so each has its own thread-local watches and,
// while one of its watches is armed, its own monitoring tool id.

#include "support/program_signal.hpp"

#include <algorithm>
#include <array>

#include "support/names.hpp"
#include "support/objects.hpp"

namespace ostrel::support {

namespace detail {

// What the outermost armed watch of the main thread holds. References are
// owned; the whole is freed when that watch ends, never at exit.
struct ArmedWatch {
    int tool = -1;
    PyObject* monitoring = nullptr;  // sys.monitoring
    PyObject* codes = nullptr;       // set: the handlers' code objects
    PyObject* recorded = nullptr;    // list: what they raised, in order
    long unwind_event = 0;           // sys.monitoring.events.PY_UNWIND
    int running = 0;                 // handler frames under way
};

namespace {

thread_local SignalWatch* current_watch = nullptr;

// The tool ids PEP 669 leaves unassigned (0, 1, 2 and 5 are the debugger's,
// coverage's, the profiler's and the optimizer's).
constexpr std::array<int, 2> kToolIds = {4, 3};

// The walk over an exception and its chain (cause and context, each
// visited once, the first 64); stops at the first exception for which
// `visit` holds. Allocates nothing and runs no Python code of its own.
template <class Visit>
PyObject* find_in_chain(PyObject* exc, Visit&& visit) {
    constexpr std::size_t kMost = 64;
    std::array<PyObject*, kMost> seen{}, todo{};
    std::size_t n_seen = 0, n_todo = 0;
    todo[n_todo++] = exc;
    while (n_todo && n_seen < kMost) {
        PyObject* current = todo[--n_todo];
        if (!current || !PyExceptionInstance_Check(current)) continue;
        if (std::find(seen.begin(), seen.begin() + n_seen, current) != seen.begin() + n_seen)
            continue;
        seen[n_seen++] = current;
        if (visit(current)) return current;
        // Borrowed from here on: each member of the chain is kept alive by
        // the exception that names it, and nothing here changes a chain.
        for (PyObject* next : {PyException_GetContext(current), PyException_GetCause(current)}) {
            Py_XDECREF(next);
            if (next && n_todo < kMost) todo[n_todo++] = next;
        }
    }
    return nullptr;
}

// The recorded exception that `exc` is or holds in its chain, or null.
PyObject* recorded_in_chain(const ArmedWatch& armed, PyObject* exc) {
    PyObject* recorded = armed.recorded;
    if (!PyList_GET_SIZE(recorded)) return nullptr;
    return find_in_chain(exc, [&](PyObject* e) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(recorded); ++i)
            if (PyList_GET_ITEM(recorded, i) == e) return true;
        return false;
    });
}

// Whether this is the main thread, where handlers run; false when that
// cannot be told.
bool on_main_thread() {
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    unsigned long value = ident ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return value == PyThread_get_thread_ident();
}

// The code objects of the installed handlers that are Python functions or
// methods (the interpreter's own handlers, such as SIGINT's, are not). The
// C module's getsignal: the Python wrapper makes an enum of every answer.
nb::object handler_codes() {
    nb::object signals = check(PyImport_ImportModule("_signal"));
    nb::object getsignal = nb::getattr(signals, "getsignal");
    long count = PyLong_AsLong(nb::getattr(signals, "NSIG").ptr());
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object codes = check(PySet_New(nullptr));
    for (long number = 1; number < count; ++number) {
        nb::object n = check(PyLong_FromLong(number));
        PyObject* handler = PyObject_CallOneArg(getsignal.ptr(), n.ptr());
        if (!handler) {  // a number the platform does not know
            PyErr_Clear();
            continue;
        }
        nb::object held = nb::steal(handler);
        if (held.is_none() || PyLong_Check(handler)) continue;  // SIG_DFL, SIG_IGN, unset
        nb::object function = optional_attr(held, name<"__func__">());
        nb::object code = optional_attr(function.is_valid() ? function : held, name<"__code__">());
        if (code.is_valid() && PyCode_Check(code.ptr())) check(PySet_Add(codes.ptr(), code.ptr()));
    }
    return codes;
}

// sys.monitoring.set_events(tool, events), its failure passed over: the
// watch then misses a record, no worse than without one.
void set_global_events(ArmedWatch& armed, long events) {
    PyObject* done = PyObject_CallMethod(armed.monitoring, "set_events", "il", armed.tool, events);
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
}

ArmedWatch* armed_here() {
    SignalWatch* watch = current_watch;
    return watch ? watch->armed : nullptr;
}

bool is_handler_code(const ArmedWatch& armed, PyObject* code) {
    int found = PySet_Contains(armed.codes, code);
    if (found < 0) PyErr_Clear();
    return found > 0;
}

// The monitoring callbacks. They run on whichever thread runs a handler's
// code; only the thread that armed the watch counts. They raise nothing.
PyObject* on_start(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    ArmedWatch* armed = armed_here();
    if (armed && nargs >= 1 && is_handler_code(*armed, args[0]) && ++armed->running == 1)
        set_global_events(*armed, armed->unwind_event);
    Py_RETURN_NONE;
}

// The handler frame is left: by a return, or by the exception it raised.
void left(ArmedWatch& armed, PyObject* raised) {
    if (raised) {
        Py_ssize_t n = PyList_GET_SIZE(armed.recorded);
        // The same exception through nested handler frames is one record.
        if ((!n || PyList_GET_ITEM(armed.recorded, n - 1) != raised) &&
            PyList_Append(armed.recorded, raised) < 0)
            PyErr_Clear();
    }
    if (--armed.running == 0) set_global_events(armed, 0);
}

PyObject* on_return(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    ArmedWatch* armed = armed_here();
    if (armed && armed->running > 0 && nargs >= 1 && is_handler_code(*armed, args[0]))
        left(*armed, nullptr);
    Py_RETURN_NONE;
}

PyObject* on_unwind(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    ArmedWatch* armed = armed_here();
    if (armed && armed->running > 0 && nargs >= 3 && is_handler_code(*armed, args[0]))
        left(*armed, args[2]);
    Py_RETURN_NONE;
}

PyMethodDef callbacks[] = {
    {"_on_signal_handler_start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_start)),
     METH_FASTCALL, nullptr},
    {"_on_signal_handler_return", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_return)),
     METH_FASTCALL, nullptr},
    {"_on_signal_handler_unwind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_unwind)),
     METH_FASTCALL, nullptr},
};
constexpr std::array<const char*, 3> kCallbackEvents = {"PY_START", "PY_RETURN", "PY_UNWIND"};

long event_flag(nb::handle events, const char* event) {
    long flag = PyLong_AsLong(nb::getattr(events, event).ptr());
    if (flag == -1 && PyErr_Occurred()) throw nb::python_error();
    return flag;
}

void release(ArmedWatch& armed) {
    Py_XDECREF(armed.monitoring);
    Py_XDECREF(armed.codes);
    Py_XDECREF(armed.recorded);
}

// Undoes what `arm` set for the tool and gives the tool id back; each
// step's failure is passed over.
void disarm(ArmedWatch& armed) {
    nb::object codes = check(PySequence_List(armed.codes));
    for (nb::handle code : codes) {
        PyObject* done = PyObject_CallMethod(armed.monitoring, "set_local_events", "iOi",
                                             armed.tool, code.ptr(), 0);
        if (!done) PyErr_Clear();
        Py_XDECREF(done);
    }
    set_global_events(armed, 0);
    nb::object events = nb::getattr(nb::handle(armed.monitoring), "events");
    for (const char* event : kCallbackEvents) {
        PyObject* done = PyObject_CallMethod(armed.monitoring, "register_callback", "iOO",
                                             armed.tool, nb::getattr(events, event).ptr(), Py_None);
        if (!done) PyErr_Clear();
        Py_XDECREF(done);
    }
    PyObject* done = PyObject_CallMethod(armed.monitoring, "free_tool_id", "i", armed.tool);
    if (!done) PyErr_Clear();
    Py_XDECREF(done);
}

// The armed state of a new outermost watch, or null: another thread than
// the main one (handlers run there only), no handler that is Python code,
// or no free tool id.
ArmedWatch* arm(const char* owner) {
    if (!on_main_thread()) return nullptr;
    nb::object codes = handler_codes();
    if (!PySet_GET_SIZE(codes.ptr())) return nullptr;
    nb::object monitoring = nb::borrow(PySys_GetObject("monitoring"));
    if (!monitoring.is_valid()) return nullptr;
    int tool = -1;
    for (int id : kToolIds) {
        if (!nb::getattr(monitoring, "get_tool")(id).is_none()) continue;
        try {
            nb::getattr(monitoring, "use_tool_id")(id, owner);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            continue;  // taken meanwhile
        }
        tool = id;
        break;
    }
    if (tool < 0) return nullptr;
    auto* armed = new ArmedWatch{tool, monitoring.release().ptr(), codes.release().ptr(),
                                 check(PyList_New(0)).release().ptr()};
    try {
        nb::object events = nb::getattr(nb::handle(armed->monitoring), "events");
        armed->unwind_event = event_flag(events, "PY_UNWIND");
        nb::object register_callback = nb::getattr(nb::handle(armed->monitoring), "register_callback");
        for (std::size_t i = 0; i < kCallbackEvents.size(); ++i)
            register_callback(tool, nb::getattr(events, kCallbackEvents[i]),
                              check(PyCFunction_New(&callbacks[i], nullptr)));
        long local = event_flag(events, "PY_START") | event_flag(events, "PY_RETURN");
        nb::object set_local = nb::getattr(nb::handle(armed->monitoring), "set_local_events");
        for (nb::handle code : check(PySequence_List(armed->codes)))
            set_local(tool, code, local);
    } catch (nb::python_error&) {
        disarm(*armed);
        release(*armed);
        delete armed;
        throw;
    }
    return armed;
}

}  // namespace

SignalWatch::SignalWatch(const char* owner) : outer(current_watch) {
    current_watch = this;
    if (outer) {
        armed = outer->armed;
        since = armed ? PyList_GET_SIZE(armed->recorded) : 0;
        return;
    }
    try {
        armed = arm(owner);
    } catch (nb::python_error&) {
        armed = nullptr;  // no watch: the traceback test still stands
    }
    owns = armed != nullptr;
}

SignalWatch::~SignalWatch() {
    // Python is not touched here (a thread may be unwinding at exit): end()
    // has run on every other way out.
    if (current_watch == this) current_watch = outer;
}

void SignalWatch::end(const nb::python_error* failure, bool cpp_failure) {
    if (ended) return;
    ended = true;
    current_watch = outer;
    nb::object instead;
    if (armed && !cpp_failure) {
        PyObject* found = failure ? recorded_in_chain(*armed, failure->value().ptr()) : nullptr;
        if (found) {
            if (found != failure->value().ptr()) instead = nb::borrow(found);
        } else if (!committed && (!failure || failure->matches(PyExc_Exception)) &&
                   since < PyList_GET_SIZE(armed->recorded)) {
            // Swallowed on the way: it wins over a result or a failure.
            instead = nb::borrow(PyList_GET_ITEM(armed->recorded, since));
        }
    }
    if (owns) {
        try {
            disarm(*armed);
        } catch (nb::python_error&) {
        }
        release(*armed);
        delete armed;
        armed = nullptr;
    }
    if (instead.is_valid()) raise_again(instead);
}

}  // namespace detail

bool is_program_signal(const nb::python_error& e) noexcept {
    detail::ArmedWatch* armed = detail::armed_here();
    return armed && detail::recorded_in_chain(*armed, e.value().ptr());
}

void raise_program_signal() {
    detail::SignalWatch* watch = detail::current_watch;
    if (!watch || !watch->armed || watch->committed ||
        watch->since >= PyList_GET_SIZE(watch->armed->recorded))
        return;
    raise_again(PyList_GET_ITEM(watch->armed->recorded, watch->since));
}

void signals_committed() noexcept {
    if (detail::SignalWatch* watch = detail::current_watch) watch->committed = true;
}

void pass_program_signal(const nb::python_error& e) {
    PyObject* found = nullptr;
    if (detail::ArmedWatch* armed = detail::armed_here())
        found = detail::recorded_in_chain(*armed, e.value().ptr());
    if (!found && detail::on_main_thread()) {
        nb::object codes = detail::handler_codes();
        if (PySet_GET_SIZE(codes.ptr()))
            found = detail::find_in_chain(e.value().ptr(), [&](PyObject* exc) {
                nb::object tb = nb::steal(PyException_GetTraceback(exc));
                for (; tb.is_valid() && !tb.is_none(); tb = nb::getattr(tb, "tb_next")) {
                    nb::object code = nb::getattr(nb::getattr(tb, "tb_frame"), "f_code");
                    if (contains(codes, code)) return true;
                }
                return false;
            });
    }
    if (found) raise_again(found);
}

}  // namespace ostrel::support

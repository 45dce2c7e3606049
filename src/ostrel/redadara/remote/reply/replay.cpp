// Replaying a remote run's output, log records and warnings.

#include "remote/reply/replay.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "prelude.hpp"
#include "core/records.hpp"
#include "support/unpack.hpp"

namespace ostrel::redadara {

namespace {

bool is(nb::handle tag, const char* text) {
    return PyUnicode_Check(tag.ptr()) && PyUnicode_EqualToUTF8(tag.ptr(), text);
}

// The standard stream an output event names: sys.stdout, sys.stderr,
// sys.__stdout__ or sys.__stderr__ as it is now; None for any other name
// (or an unset stream).
nb::object named_stream(nb::handle stream_name) {
    for (const char* known : {"stdout", "stderr", "__stdout__", "__stderr__"})
        if (is(stream_name, known)) return standard_stream(known);
    return nb::none();
}

// Bytes the run wrote to a stream's buffer: to this stream's buffer, past
// the text its text layer still holds, as a local run's write goes; decoded
// with replacement where it has none.
void write_bytes(nb::handle stream, nb::handle data) {
    if (stream.is_none()) return;
    nb::object buffer = support::optional_attr(stream, name<"buffer">());
    if (buffer.is_valid()) {
        call_method(buffer, name<"write">(), data);
        return;
    }
    nb::object encoding = attr_or(stream, name<"encoding">(), Py_None);
    if (encoding.is_none()) encoding = nb::str("utf-8");
    call_method(stream, name<"write">(),
                call_method(data, name<"decode">(), encoding, nb::str("replace")));
}

// A flush the run made: of the stream, or ("bytes") of its buffer.
void flush(nb::handle stream, nb::handle layer) {
    if (stream.is_none()) return;
    nb::object buffer;
    if (is(layer, "bytes")) buffer = support::optional_attr(stream, name<"buffer">());
    call_method(buffer.is_valid() ? nb::handle(buffer) : stream, name<"flush">());
}

// For "<dynamic-code:NAME>", the name the worker gives code it ran from a
// shipped module (remote_run.py): (the file of module NAME here, NAME);
// else invalid objects.
std::pair<nb::object, nb::object> shipped_file(nb::handle module, nb::handle filename) {
    if (!PyUnicode_Check(filename.ptr()) ||
        !truthy(call_method(filename, name<"startswith">(), nb::str("<dynamic-code:"))))
        return {};
    nb::object module_name = nb::borrow(filename)[nb::slice(14, -1, 1)];
    nb::object found = loaded_module(module, module_name);
    nb::object file = found.is_none() ? nb::object() : support::optional_attr(found, name<"__file__">());
    if (!file.is_valid() || !PyUnicode_Check(file.ptr())) return {};
    return {file, module_name};
}

// The traceback a record carries (a TracebackException, remote_run.py),
// with its frames' files here, formatted as the record's exception text.
void format_exception(nb::handle module, nb::handle record) {
    nb::object info = nb::getattr(record, "exc_info");
    if (!PyTuple_Check(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) != 3) return;
    nb::object te = nb::borrow(info)[1];
    nb::list todo;
    todo.append(te);
    nb::set seen;
    while (support::length(todo)) {
        nb::object part = call_method(todo, name<"pop">());
        if (part.is_none() || contains(seen, support::id_of(part))) continue;
        seen.add(support::id_of(part));
        for (nb::handle summary : nb::getattr(part, "stack")) {
            nb::object file = shipped_file(module, nb::getattr(summary, "filename")).first;
            if (file.is_valid()) nb::setattr(summary, "filename", file);
        }
        todo.append(nb::getattr(part, "__cause__"));
        todo.append(nb::getattr(part, "__context__"));
    }
    nb::object text = nb::str("").attr("join")(call_method(te, name<"format">()));
    nb::setattr(record, "exc_text", call_method(text, name<"rstrip">(), nb::str("\n")));
    nb::setattr(record, "exc_info", nb::none());
}

// A record's time on this process's clock: made `offset` seconds after the
// call's start, as measured where it ran, from the call's start here (but
// never later than now), and its relativeCreated from the program's logging
// start, as logging computes them.
void retime(nb::handle module, nb::handle record, nb::handle offset, const CallerFrame& site) {
    if (!site.started.is_valid() || !PyFloat_Check(offset.ptr())) return;
    nb::object time = global(module, name<"time">());
    long long now = PyLong_AsLongLong(call(nb::getattr(time, name<"time_ns">())).ptr());
    long long started = PyLong_AsLongLong(site.started.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    double seconds = PyFloat_AS_DOUBLE(offset.ptr());
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e9) return;
    long long ct = std::min(now, started + std::llround(seconds * 1e9));
    double created = static_cast<double>(ct) / 1e9;
    double msecs = static_cast<double>((ct % 1000000000) / 1000000);
    if (msecs == 999.0 && static_cast<long long>(created) != ct / 1000000000) msecs = 0.0;
    nb::setattr(record, "created", nb::float_(created));
    nb::setattr(record, "msecs", nb::float_(msecs));
    nb::object start = support::optional_attr(global(module, name<"logging">()), nb::str("_startTime"));
    if (start.is_valid())
        nb::setattr(record, "relativeCreated",
                    check(PyNumber_TrueDivide(
                        check(PyNumber_Subtract(nb::int_(ct).ptr(), start.ptr())).ptr(),
                        nb::float_(1e6).ptr())));
}

// The stack_info text of a record as a local run's logging would have
// written it: this thread's frames down to the call site, then the frames
// the record was logged from where the call ran (`frames`, its files
// those of this process). `above` holds this thread's frames once made.
nb::object program_stack(nb::handle module, nb::handle frames, const CallerFrame& site,
                         nb::object& above) {
    nb::object traceback = nb::module_::import_("traceback");
    if (!above.is_valid())
        above = check(PySequence_List(
            nb::getattr(traceback, "extract_stack")(site.frame).ptr()));
    nb::object entries = check(PySequence_List(above.ptr()));
    nb::object summary = nb::getattr(traceback, "FrameSummary");
    for (nb::handle frame : frames) {
        auto [filename, lineno, function] = support::unpack<3>(frame);
        nb::object file = shipped_file(module, filename).first;
        check(PyList_Append(entries.ptr(),
                            summary(file.is_valid() ? file : filename, lineno, function).ptr()));
    }
    nb::object lines = call_method(
        nb::getattr(nb::getattr(traceback, "StackSummary"), "from_list")(entries), name<"format">());
    nb::object text = nb::str("Stack (most recent call last):\n") + nb::str("").attr("join")(lines);
    return call_method(text, name<"removesuffix">(), nb::str("\n"));
}

// A record made on the worker, handled by the program's logger of its name
// as if made here: its own file, exception, time and stack, and this
// process's and thread's names on it.
void handle_record(nb::handle module, nb::handle event, const CallerFrame& site,
                   nb::object& above) {
    auto [kind, record, offset, frames] = support::unpack<4>(event);
    (void)kind;
    retime(module, record, offset, site);
    if (!frames.is_none() && site.frame.is_valid())
        nb::setattr(record, "stack_info", program_stack(module, frames, site, above));
    auto [file, _] = shipped_file(module, nb::getattr(record, "pathname"));
    if (file.is_valid()) {
        nb::object path = nb::getattr(global(module, name<"os">()), "path");
        nb::object base = nb::getattr(path, "basename")(file);
        nb::setattr(record, "pathname", file);
        nb::setattr(record, "filename", base);
        nb::setattr(record, "module", nb::getattr(path, "splitext")(base)[0]);
    }
    if (!nb::getattr(record, "exc_info").is_none()) format_exception(module, record);
    nb::object logging = global(module, name<"logging">());
    // The task the program runs the call in, as logging names it.
    if (truthy(attr_or(logging, nb::str("logAsyncioTasks"), Py_False))) {
        nb::object task_name = nb::none();
        nb::object asyncio = loaded_module(module, nb::str("asyncio"));
        if (!asyncio.is_none())
            support::ignoring_exceptions([&] {
                nb::object task = nb::getattr(asyncio, "current_task")();
                task_name = call_method(task, nb::str("get_name"));
            });
        nb::setattr(record, "taskName", task_name);
    }
    if (truthy(nb::getattr(logging, "logThreads"))) {
        nb::object threading = global(module, name<"threading">());
        nb::setattr(record, "thread", nb::getattr(threading, "get_ident")());
        nb::setattr(record, "threadName",
                    nb::getattr(nb::getattr(threading, "current_thread")(), "name"));
    }
    if (truthy(nb::getattr(logging, "logProcesses")))
        nb::setattr(record, "process", nb::getattr(global(module, name<"os">()), "getpid")());
    if (truthy(nb::getattr(logging, "logMultiprocessing"))) {
        nb::object processing = loaded_module(module, nb::str("multiprocessing"));
        nb::object process_name = nb::str("MainProcess");
        if (!processing.is_none())
            support::ignoring_exceptions([&] {
                process_name = nb::getattr(nb::getattr(processing, "current_process")(), "name");
            });
        nb::setattr(record, "processName", process_name);
    }
    nb::object logger = nb::getattr(logging, "getLogger")(nb::getattr(record, "name"));
    call_method(logger, name<"handle">(), record);
}

// The module whose file is `filename`: (name, namespace), or Nones.
std::pair<nb::object, nb::object> module_of_file(nb::handle module, nb::handle filename) {
    nb::object modules = nb::getattr(global(module, name<"sys">()), name<"modules">());
    nb::object listed = check(PySequence_List(call_method(modules, name<"values">()).ptr()));
    for (nb::handle candidate : listed) {
        if (!PyModule_Check(candidate.ptr())) continue;
        nb::object file = support::dict_entry(nb::handle(PyModule_GetDict(candidate.ptr())),
                                              name<"__file__">());
        if (file.is_valid() && file.equal(filename))
            return {nb::getattr(candidate, name<"__name__">()),
                    nb::borrow(PyModule_GetDict(candidate.ptr()))};
    }
    return {nb::none(), nb::none()};
}

// The frame `depth` levels above the called function on the program's
// stack (1 is the frame that called it), as (file, line, globals); past the
// end of the stack, where warnings points then: ("<sys>", 0, sys's
// namespace).
std::tuple<nb::object, nb::object, nb::object> frame_above(nb::handle module, long depth,
                                                           const CallerFrame& site) {
    nb::object frame = depth > 0 ? site.frame : nb::object();
    for (long level = 1; frame.is_valid() && level < depth; ++level) {
        PyObject* back = reinterpret_cast<PyObject*>(
            PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr())));
        frame = back ? nb::steal(back) : nb::object();
    }
    if (!frame.is_valid())
        return {nb::str("<sys>"), nb::int_(0),
                nb::getattr(global(module, name<"sys">()), "__dict__")};
    auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
    return {nb::getattr(code, "co_filename"), nb::int_(PyFrame_GetLineNumber(f)),
            check(PyFrame_GetGlobals(f))};
}

// warnings.warn_explicit as a warning raised at that place here would be
// handled: the program's filters and the registry of the module there. One
// the call pointed above itself (a `stacklevel` past the function) is
// shown at the frame as far above the call here.
void warn(nb::handle module, nb::handle event, const CallerFrame& site) {
    nb::object text = nb::borrow(event)[1], category = nb::borrow(event)[2];
    nb::object filename = nb::borrow(event)[3], lineno = nb::borrow(event)[4];
    long depth = PyLong_AsLong(nb::borrow(event)[5].ptr());
    if (depth == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::object module_name = nb::none(), globals = nb::none();
    if (depth != 0 && site.frame.is_valid()) {
        std::tie(filename, lineno, globals) = frame_above(module, depth, site);
        module_name = support::get_or_none(globals, name<"__name__">());
    } else {
        auto [file, shipped] = shipped_file(module, filename);
        if (file.is_valid()) filename = file;
        std::tie(module_name, globals) = module_of_file(module, filename);
    }
    nb::object registry = nb::none();
    if (!globals.is_none())
        registry = call_method(globals, name<"setdefault">(), nb::str("__warningregistry__"), nb::dict());
    // The source line comes from the file, as for warnings.warn: handing the
    // module's globals in would have importlib check its loader.
    nb::getattr(global(module, name<"warnings">()), "warn_explicit")(
        text, category, filename, lineno, module_name, registry);
}

}  // namespace

thread_local CommitWatch* CommitWatch::current_ = nullptr;

nb::object standard_stream(const char* stream) {
    PyObject* found = PySys_GetObject(stream);  // borrowed: held from here on
    return found ? nb::borrow(found) : nb::none();
}

CallerFrame CallerFrame::here(nb::handle module) {
    CallerFrame site;
    site.started = call(nb::getattr(global(module, name<"time">()), name<"time_ns">()));
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (!frame) return site;
    site.frame = nb::borrow(reinterpret_cast<PyObject*>(frame));
    return site;
}

namespace {

// One event; `above` is this thread's frames, made for the first record
// with a stack.
void replay_event(nb::handle module, nb::handle event, const CallerFrame& site,
                  nb::object& above) {
    nb::object kind = nb::borrow(event)[0];
    if (is(kind, "text")) {
        nb::object stream = named_stream(nb::borrow(event)[1]);
        if (!stream.is_none()) call_method(stream, name<"write">(), nb::borrow(event)[2]);
    } else if (is(kind, "bytes")) {
        write_bytes(named_stream(nb::borrow(event)[1]), nb::borrow(event)[2]);
    } else if (is(kind, "flush")) {
        flush(named_stream(nb::borrow(event)[1]), nb::borrow(event)[2]);
    } else if (is(kind, "log")) {
        handle_record(module, event, site, above);
    } else if (is(kind, "warning")) {
        warn(module, event, site);
    }
}

}  // namespace

// The run has happened whole: an interrupt (the program's alarm, Ctrl-C)
// while its output is replayed waits until the rest is written, and the
// first is raised then. An error of the replay itself ends it at once.
void replay_events(nb::handle module, nb::handle events, const CallerFrame& site) {
    nb::object above;
    nb::object deferred;
    for (nb::handle event : events) {
        try {
            replay_event(module, event, site, above);
        } catch (nb::python_error& e) {
            if (!support::is_interrupt(e)) {
                if (deferred.is_valid()) support::raise_again(deferred);
                throw;
            }
            if (!deferred.is_valid()) deferred = nb::borrow(e.value());
        }
    }
    if (deferred.is_valid()) support::raise_again(deferred);
}

}  // namespace ostrel::redadara

// A stopped monitor keeps the caller's globals (a restart without a frame
// rescans them) and the tracer that was active before its hook; the module
// keeps the settings last sent with a call (warning categories among them,
// which may be the program's classes). The monitor lives as long as the
// module, which lives for the process, so through any of these the
// program's namespace would outlive the interpreter's module teardown: the
// namespace, whose module object is gone by then, is never cleared, and the
// objects it holds are freed, if at all, only after `sys` is, so that their
// `__del__` prints nothing (or never runs). One exit handler, registered
// before any monitor's own stop, runs after them all and drops those
// references, so that the program's objects are finalised when a plain run
// finalises them.

#include "core/exit_release.hpp"

#include <utility>
#include <vector>

#include "prelude.hpp"
#include "core/fork.hpp"

namespace ostrel::redadara {

namespace {

// The references a stopped monitor needs only for a restart.
constexpr const char* kProgramHeld[] = {"_caller_globals", "_caller_frame", "_original_trace"};

PyObject* release_program(PyObject*, PyObject*) {
    return support::guarded([&] {
        // Another thread may be sending a call: it holds what it compares.
        auto& [key, pickled] = module_state.sent_settings;
        nb::object sent_key = nb::steal(std::exchange(key, nullptr));
        nb::object sent_pickle = nb::steal(std::exchange(pickled, nullptr));
        // numpy's settings as last read hold the program's error callable.
        auto& [stamps, numpy_read] = module_state.sent_numpy;
        nb::object numpy_stamps = nb::steal(std::exchange(stamps, nullptr));
        nb::object numpy_settings = nb::steal(std::exchange(numpy_read, nullptr));
        // So do a library's (a pandas formatter, say).
        std::vector<nb::object> library_settings;
        for (auto& [values, sent] : module_state.sent_libraries) {
            library_settings.push_back(nb::steal(std::exchange(values, nullptr)));
            library_settings.push_back(nb::steal(std::exchange(sent, nullptr)));
        }
        for (const nb::object& monitor : started_monitors()) {
            support::ignoring_exceptions([&] {
                // A monitor started by an exit handler that ran before this
                // one still works on its caller's namespace.
                if (truthy(nb::getattr(monitor, name<"_running">()))) return;
                for (const char* attribute : kProgramHeld) nb::setattr(monitor, attribute, Py_None);
            });
        }
        return nb::none();
    });
}

PyMethodDef release_def = {"_release_program", release_program, METH_NOARGS,
                           "Drop what the stopped monitors hold of the program at its exit."};

}  // namespace

void release_program_at_exit(nb::handle module) {
    if (module_state.exit_release) return;
    nb::object handler = check(PyCFunction_New(&release_def, module.ptr()));
    nb::getattr(global(module, name<"atexit">()), "register")(handler);
    module_state.exit_release = true;
}

}  // namespace ostrel::redadara

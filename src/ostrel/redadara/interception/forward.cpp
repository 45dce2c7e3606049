// The forward window: functions defined below the `redadara()` call are
// wrapped as soon as they are bound, by a first-sight trace hook on the
// caller's frame, by the load thread after each sample and by each
// dispatched call, until every forward name is bound or the deadline passes.

#include "prelude.hpp"
#include "support/context.hpp"
#include "interception/forward.hpp"

#include "parts.hpp"
#include "support/py_lock.hpp"

namespace ostrel::redadara {

nb::object window_elapsed(nb::handle self) {
    return nb::getattr(self, name<"_clock">())() - nb::getattr(self, name<"_hook_started_at">());
}

void rescan_caller(nb::handle self) {
    // Checked under the scope lock: once stop() has unwrapped, a rescan
    // still in flight (a load sample, a call on another thread) wraps nothing.
    support::LockGuard hold(nb::getattr(self, name<"_scope_lock">()));
    if (!truthy(nb::getattr(self, name<"_running">()))) return;
    call_method(self, name<"_wrap_scope">(), nb::getattr(self, name<"_caller_globals">()));
}

nb::object rescan_window(nb::handle module, nb::handle self) {
    if (!(window_elapsed(self) < global(module, name<"_HOOK_DEADLINE">())))
        return nb::borrow(Py_False);
    rescan_caller(self);
    return call_method(self, name<"_forward_pending">());
}

namespace {

nb::object forward_scan(nb::handle module, nb::handle self, nb::handle frame) {
    nb::object filename = nb::getattr(nb::getattr(frame, "f_code"), name<"co_filename">());
    if (!truthy(filename) || truthy(nb::getattr(filename, name<"startswith">())("<"))) return nb::none();
    // Unreadable or unparsable source: no forward names.
    nb::object tree = support::on_exception(
        [&] {
            nb::dict open_kwargs;
            open_kwargs["encoding"] = "utf-8";
            nb::object file = check(PyObject_Call(global(module, name<"open">()).ptr(),
                                                  nb::make_tuple(filename, "r").ptr(),
                                                  open_kwargs.ptr()));
            nb::object text;
            support::with(file, [&] { text = call_method(file, name<"read">()); });
            return nb::getattr(global(module, name<"ast">()), "parse")(text);
        },
        [] { return nb::object(); });
    if (!tree.is_valid()) return nb::none();
    call_method(self, name<"_collect_top_defs">(), nb::getattr(tree, name<"body">()));
    return nb::none();
}

nb::object collect_top_defs(nb::handle module, nb::handle self, nb::handle body) {
    nb::object ast = global(module, name<"ast">());
    nb::object defs = nb::make_tuple(nb::getattr(ast, name<"FunctionDef">()),
                                     nb::getattr(ast, name<"AsyncFunctionDef">()));
    nb::object withs = nb::make_tuple(nb::getattr(ast, name<"With">()), nb::getattr(ast, name<"AsyncWith">()));
    auto recurse = [&](nb::handle statements) {
        call_method(self, name<"_collect_top_defs">(), statements);
    };
    for (nb::handle stmt : body) {
        if (instance_of(stmt, defs)) {
            nb::object def_name = nb::getattr(stmt, name<"name">());
            if (!truthy(nb::getattr(def_name, name<"startswith">())("_")))
                support::set_add(nb::getattr(self, name<"_forward_names">()), def_name);
        } else if (instance_of(stmt, nb::getattr(ast, name<"If">()))) {
            recurse(nb::getattr(stmt, name<"body">()));
            recurse(nb::getattr(stmt, name<"orelse">()));
        } else if (instance_of(stmt, nb::getattr(ast, name<"Try">()))) {
            recurse(nb::getattr(stmt, name<"body">()));
            recurse(nb::getattr(stmt, name<"orelse">()));
            recurse(nb::getattr(stmt, name<"finalbody">()));
            for (nb::handle handler : nb::getattr(stmt, name<"handlers">()))
                recurse(nb::getattr(handler, name<"body">()));
        } else if (instance_of(stmt, withs)) {
            recurse(nb::getattr(stmt, name<"body">()));
        }
    }
    return nb::none();
}

nb::object forward_pending(nb::handle, nb::handle self) {
    nb::object caller_globals = nb::getattr(self, name<"_caller_globals">());
    if (caller_globals.is_none()) return nb::object(nb::bool_(false));
    for (nb::handle forward_name : nb::getattr(self, name<"_forward_names">())) {
        int bound = PySequence_Contains(caller_globals.ptr(), forward_name.ptr());
        check(bound);
        if (!bound) return nb::object(nb::bool_(true));
    }
    return nb::object(nb::bool_(false));
}

nb::object install_hook(nb::handle module, nb::handle self) {
    nb::object frame = nb::getattr(self, name<"_caller_frame">());
    if (truthy(nb::getattr(self, name<"_hook_installed">())) || frame.is_none()) return nb::none();
    nb::object sys = global(module, name<"sys">());
    nb::setattr(self, name<"_original_trace">(), nb::getattr(sys, name<"gettrace">())());
    nb::setattr(self, name<"_hook_started_at">(), nb::getattr(self, name<"_clock">())());
    nb::setattr(self, name<"_hook_calls">(), nb::int_(0));
    // The one object that is installed, handed back and looked for at removal.
    nb::object hook = nb::getattr(self, name<"_first_sight_hook">());
    nb::setattr(self, name<"_hook_fn">(), hook);
    support::ignoring_exceptions([&] {
        nb::setattr(frame, name<"f_trace_lines">(), Py_True);
        nb::setattr(frame, name<"f_trace">(), hook);
    });
    nb::getattr(sys, name<"settrace">())(hook);
    nb::setattr(self, name<"_hook_installed">(), Py_True);
    return nb::none();
}

nb::object uninstall_hook(nb::handle module, nb::handle self) {
    if (!truthy(nb::getattr(self, name<"_hook_installed">()))) return nb::none();
    nb::object hook = nb::getattr(self, name<"_hook_fn">());
    support::ignoring_exceptions([&] {
        // A tracer that replaced the hook meanwhile is left alone.
        nb::object sys = global(module, name<"sys">());
        if (nb::getattr(sys, name<"gettrace">())().is(hook))
            nb::getattr(sys, name<"settrace">())(nb::getattr(self, name<"_original_trace">()));
    });
    support::ignoring_exceptions([&] {
        nb::object frame = nb::getattr(self, name<"_caller_frame">());
        if (!frame.is_none() && nb::getattr(frame, name<"f_trace">()).is(hook))
            nb::setattr(frame, name<"f_trace">(), nb::getattr(self, name<"_original_trace">()));
    });
    nb::setattr(self, name<"_hook_installed">(), Py_False);
    nb::setattr(self, name<"_hook_fn">(), Py_None);
    // Only the hook needs the frame; a callback that still comes is passed
    // through as it would be for it. Held, a finished frame would keep its
    // locals alive, and a module's frame its namespace.
    nb::setattr(self, name<"_caller_frame">(), Py_None);
    return nb::none();
}

// The previous tracer's answer for this callback, None if it raised. A
// tracer that puts itself back as the thread's own while the hook is
// installed (coverage's C tracer does at every call, to be called without
// the Python layer) would shut the hook out before it has seen the
// definitions below the line: the hook takes its place back, and goes on
// passing every event on.
nb::object ask_previous(nb::handle module, nb::handle self, nb::handle frame, nb::handle event,
                        nb::handle arg) {
    nb::object previous = nb::getattr(self, name<"_original_trace">());
    if (previous.is_none()) return nb::none();
    nb::object answer = support::on_exception([&] { return previous(frame, event, arg); },
                                              [] { return nb::none(); });
    if (truthy(nb::getattr(self, name<"_hook_installed">()))) {
        nb::object sys = global(module, name<"sys">());
        if (nb::getattr(sys, name<"gettrace">())().is(previous))
            nb::getattr(sys, name<"settrace">())(nb::getattr(self, name<"_hook_fn">()));
    }
    return answer;
}

bool past_limits(nb::handle module, nb::handle self) {
    return nb::getattr(self, name<"_hook_calls">()) > global(module, name<"_HOOK_CALL_CAP">()) ||
           window_elapsed(self) > global(module, name<"_HOOK_DEADLINE">());
}

nb::object first_sight_hook(nb::handle module, nb::handle self, nb::handle frame, nb::handle event,
                            nb::handle arg) {
    auto installed = [&] { return truthy(nb::getattr(self, name<"_hook_installed">())); };
    auto running = [&] { return truthy(nb::getattr(self, name<"_running">())); };
    if (installed()) {
        nb::setattr(self, name<"_hook_calls">(), nb::getattr(self, name<"_hook_calls">()) + nb::int_(1));
        if (!running() || past_limits(module, self)) call_method(self, name<"_uninstall_hook">());
    }
    // Other frames only pass through: the hook never traces them itself.
    if (!frame.is(nb::getattr(self, name<"_caller_frame">()))) return ask_previous(module, self, frame, event, arg);

    nb::object answer = ask_previous(module, self, frame, event, arg);
    if (nb::str("line").equal(event) && running() && installed()) {
        support::ignoring_exceptions([&] { rescan_caller(self); });
        if (!truthy(call_method(self, name<"_forward_pending">())) || past_limits(module, self))
            call_method(self, name<"_uninstall_hook">());
    } else if (nb::str("return").equal(event) && installed()) {
        // The caller's frame is finishing: a last wrap, and the window closes.
        support::ignoring_exceptions([&] { rescan_caller(self); });
        nb::setattr(self, name<"_forward_open">(), Py_False);
        call_method(self, name<"_uninstall_hook">());
    }
    return installed() ? nb::getattr(self, name<"_hook_fn">()) : answer;
}

nb::object periodic_rescan(nb::handle module, nb::handle self) {
    if (!truthy(nb::getattr(self, name<"_forward_open">())) ||
        nb::getattr(self, name<"_caller_globals">()).is_none())
        return nb::none();
    nb::setattr(self, name<"_forward_open">(), rescan_window(module, self));
    return nb::none();
}

}  // namespace

PyMethodDef monitor_forward_methods[] = {
    OSTREL_METHOD(forward_scan, "_RedadaraMonitor._forward_scan", "caller_frame"),
    OSTREL_METHOD(collect_top_defs, "_RedadaraMonitor._collect_top_defs", "body"),
    OSTREL_METHOD(forward_pending, "_RedadaraMonitor._forward_pending", ""),
    OSTREL_METHOD(install_hook, "_RedadaraMonitor._install_hook", ""),
    OSTREL_METHOD(uninstall_hook, "_RedadaraMonitor._uninstall_hook", ""),
    OSTREL_METHOD(first_sight_hook, "_RedadaraMonitor._first_sight_hook", "frame, event, arg"),
    OSTREL_METHOD(periodic_rescan, "_RedadaraMonitor._periodic_rescan", ""),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

// Cloud execution of one call that the offload decision approved. Every
// remote run goes through a capture shim, which runs the call on the worker
// with this process's settings and proves what the run changed
// (remote_run.py): a run that changed what cannot come back, or whose
// arguments cannot be written back exactly, fails as an offload does and
// the function runs locally. A run that succeeded has its arguments written
// back into the caller's objects, and its output, log records and warnings
// replayed here, before its result is returned. Nothing is caught here:
// every failure reaches the dispatcher, which runs the function locally.

#include "prelude.hpp"
#include "support/program_signal.hpp"
#include "core/records.hpp"
#include "interception/pickling.hpp"
#include "parts.hpp"
#include "remote/outbound/array_states.hpp"
#include "remote/outbound/call_self.hpp"
#include "remote/outbound/call_settings.hpp"
#include "remote/reply/replay.hpp"
#include "remote/reply/reply.hpp"
#include "remote/reply/transport_warnings.hpp"
#include "remote/run/remote_run.hpp"
#include "support/unpack.hpp"

namespace ostrel::redadara {

namespace {

// Whether any key of `mapping` is a reserved run-option name; stops at the first.
bool names_reserved(nb::handle module, nb::handle mapping) {
    nb::object reserved = global(module, name<"_RESERVED">());
    for (nb::handle key : mapping)
        if (contains(reserved, key)) return true;
    return false;
}

// tuple(value)
nb::object as_tuple(nb::handle value) { return check(PySequence_Tuple(value.ptr())); }

// The first-sight hook watches the program's own top level for late
// definitions and gives up after a number of calls. The client's own work
// (pickling, transport) would use that budget up, and tracing slows it: so
// while the call is away, this thread traces as it did before the hook.
template <class Body>
nb::object with_hook_paused(nb::handle module, nb::handle self, Body&& body) {
    nb::object sys = global(module, name<"sys">());
    nb::object hook = nb::getattr(self, name<"_hook_fn">());
    if (hook.is_none() || !nb::getattr(sys, name<"gettrace">())().is(hook)) return body();
    nb::object previous = nb::getattr(self, name<"_original_trace">());
    nb::getattr(sys, name<"settrace">())(previous);
    auto resume = [&] {
        // Unless the hook was removed, or another tracer set, meanwhile.
        if (truthy(nb::getattr(self, name<"_hook_installed">())) &&
            nb::getattr(self, name<"_hook_fn">()).is(hook) &&
            nb::getattr(sys, name<"gettrace">())().is(previous))
            nb::getattr(sys, name<"settrace">())(hook);
    };
    return support::finally(body, resume);
}

// `lu.run(capture, func, args, kwargs, settings, arrays, own, **extra)`
// with the function's module registered for by-value pickling for exactly
// the duration of the run; the settings go pickled, `arrays` is what
// pickling leaves behind of the call's arrays (None: nothing), `own` what
// the call shows of itself (call_self.hpp).
nb::object run_through_shim(nb::handle module, nb::handle self, nb::handle lu, nb::handle func,
                            nb::handle shim, nb::handle args, nb::handle kwargs, nb::handle pin,
                            nb::handle pip, nb::handle arrays) {
    nb::object mod = call_method(self, name<"_register_by_value">(), func);
    auto release = [&] { call_method(self, name<"_unregister_by_value">(), mod); };
    return support::finally(
        [&] {
            nb::object settings = pickled_settings(module);
            // cloudpickle is loaded by now: the program's functools caches
            // travel as their functions do.
            adopt_cloudpickle();
            nb::object extra = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(pin);
            if (PyList_Check(pip.ptr()) && PyList_GET_SIZE(pip.ptr()) > 0)
                check(PyDict_SetItem(extra.ptr(), name<"pip_packages">().ptr(), pip.ptr()));
            nb::object call =
                nb::make_tuple(shim, func, args, kwargs, settings, arrays, call_self(module, func));
            return support::apply(nb::getattr(lu, name<"run">()), call, extra);
        },
        release);
}

// What the reply of a remote run means for the call: its result, with the
// arguments written back and the run's output replayed; or the failure it
// stands for. `refs` names the call's own objects by their places as they
// were when the call left (see execute).
nb::object outcome(nb::handle module, nb::handle self, nb::handle lu, nb::handle func,
                   nb::handle args, nb::handle kwargs, nb::handle refs, nb::handle reply,
                   const CallerFrame& site) {
    if (!PyTuple_Check(reply.ptr()) || PyTuple_GET_SIZE(reply.ptr()) < 2)
        support::raise(PyExc_ValueError, "a remote run sent back %R, which is no reply",
                       reply.ptr());
    nb::object status = nb::borrow(reply)[0];
    if (status.equal(nb::str("raised"))) {
        // The function's own exception: the local run raises it again.
        PyErr_SetObject(PyExc_RuntimeError, nb::borrow(reply)[1].ptr());
        throw nb::python_error();
    }
    if (status.equal(nb::str("changed")))
        raise_effects(module, reason<"SIDE_EFFECT">(module),
                      nb::str(", ").attr("join")(nb::borrow(reply)[1]));
    if (status.equal(nb::str("unpicklable"))) {
        // As the client's own failure to send a result back: the function
        // is given up at once.
        nb::object client = loaded_module(
            module, nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(lu.ptr()))), "__module__"));
        nb::object error = client.is_none()
                               ? nb::none()
                               : attr_or(client, nb::str("SerializationError"), Py_None);
        PyErr_SetObject(error.is_none() ? PyExc_RuntimeError : error.ptr(),
                        nb::borrow(reply)[1].ptr());
        throw nb::python_error();
    }
    if (!status.equal(nb::str("ok")) || PyTuple_GET_SIZE(reply.ptr()) != 3)
        support::raise(PyExc_ValueError, "a remote run sent back %R, which is no reply",
                       status.ptr());
    nb::object result, events;
    {
        TransportWarnings quiet(module);
        nb::object loaded = load_reply(nb::borrow(reply)[1], nb::borrow(reply)[2], refs,
                                       nb::make_tuple(func, args, kwargs));
        auto [value, post_args, post_kwargs, happened] = support::unpack<4>(loaded);
        result = std::move(value), events = std::move(happened);
        // The program's alarm that went off while the call was away, and
        // that the transport swallowed, is the program's now: nothing is
        // written.
        support::raise_program_signal();
        nb::getattr(self, name<"_apply_writeback">())(args, kwargs, post_args, post_kwargs, refs);
    }
    CommitWatch::committed();
    support::signals_committed();
    replay_events(module, events, site);
    return result;
}

// Whether the run names the packages the function uses: a call that writes
// arguments back, asks for a GPU or carries a keyword named like a run
// option does; a plain call goes as it is. (The client's first look at the
// installed packages imports a good part of the standard library, on
// whatever thread makes the call.)
bool wants_packages(nb::handle module, nb::handle self, nb::handle func, nb::handle call_args,
                    nb::handle call_kwargs, bool pinned) {
    if (pinned || truthy(nb::getattr(self, name<"_needs_writeback">())(call_args, call_kwargs)))
        return true;
    nb::object partition = nb::getattr(self, name<"_partition_call">())(func, call_args, call_kwargs);
    return !nb::borrow(partition)[0].equal(name<"raw">());
}

nb::object execute(nb::handle module, nb::handle self, nb::handle func, nb::handle call_args,
                   nb::handle call_kwargs, nb::handle pressure) {
    CallerFrame site = CallerFrame::here(module);
    nb::object lu = call(nb::getattr(self, name<"_get_lumbra">()));
    if (lu.is_none()) {
        nb::object error = global(module, name<"_SubmitError">());
        PyErr_SetString(error.ptr(), "lumbra unavailable (cooldown)");
        throw nb::python_error();
    }
    nb::object pin = nb::getattr(self, name<"_gpu_pin">())(func, pressure, call_args, call_kwargs);
    nb::object pip = wants_packages(module, self, func, call_args, call_kwargs, truthy(pin))
                         ? nb::getattr(self, name<"_infer_pip">())(lu, func)
                         : nb::none();
    nb::object capture = global(module, truthy(pin) ? name<"_sanitize_capture_shim">()
                                                    : name<"_capture_shim">())();
    // The worker numbers the call's own objects by their places in the call
    // as it was pickled; counted again later, a list another thread grows
    // meanwhile would shift every later place. So they are counted once,
    // here, before the client pickles the call, and what pickling leaves
    // behind of its arrays is taken as they then are.
    nb::object refs = nb::getattr(remote_run(), "argument_refs")(call_args, call_kwargs);
    nb::object arrays = outbound_array_states(module, call_args, call_kwargs, refs);
    nb::object reply = run_through_shim(module, self, lu, func, capture, call_args, call_kwargs,
                                        pin, pip, arrays);
    return outcome(module, self, lu, func, call_args, call_kwargs, refs, reply, site);
}

// Under a watch of the program's signal handlers: what one raises while
// the call is away reaches the program as it is, wherever it went off.
nb::object cloud_execute(nb::handle module, nb::handle self, nb::handle func, nb::handle call_args,
                         nb::handle call_kwargs, nb::handle gpu_pressure) {
    return support::watching_signals("ostrel.redadara", [&] {
        return with_hook_paused(module, self, [&] {
            return execute(module, self, func, call_args, call_kwargs, gpu_pressure);
        });
    });
}

nb::object partition_call(nb::handle module, nb::handle, nb::handle func, nb::handle call_args,
                          nb::handle call_kwargs) {
    nb::object as_received = nb::make_tuple(name<"shim">(), call_args, call_kwargs);
    if (!names_reserved(module, call_kwargs))
        return nb::object(nb::make_tuple(name<"raw">(), call_args, call_kwargs));
    nb::object inspect = global(module, name<"inspect">());
    nb::object signature, bound;
    try {
        signature = nb::getattr(inspect, name<"signature">())(func);
        bound = check(PyObject_Call(nb::getattr(signature, name<"bind">()).ptr(),
                                    as_tuple(call_args).ptr(), call_kwargs.ptr()));
        call_method(bound, name<"apply_defaults">());
    } catch (nb::python_error& e) {
        if ((!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) ||
            support::is_program_signal(e))
            throw;
        return as_received;
    }
    // Every parameter in signature order, placed by its kind: a reserved
    // name that names an ordinary parameter travels by position.
    nb::object kind_of = nb::getattr(inspect, name<"Parameter">());
    nb::object positional_only = nb::getattr(kind_of, name<"POSITIONAL_ONLY">());
    nb::object positional_or_keyword = nb::getattr(kind_of, name<"POSITIONAL_OR_KEYWORD">());
    nb::object var_positional = nb::getattr(kind_of, name<"VAR_POSITIONAL">());
    nb::object keyword_only = nb::getattr(kind_of, name<"KEYWORD_ONLY">());
    nb::object var_keyword = nb::getattr(kind_of, name<"VAR_KEYWORD">());
    nb::object arguments = nb::getattr(bound, name<"arguments">());
    nb::list positional;
    nb::dict residual;
    nb::object parameters = nb::getattr(signature, name<"parameters">());
    for (nb::handle item : call_method(parameters, name<"items">())) {
        auto [parameter_name, parameter] = support::unpack<2>(item);
        if (!contains(arguments, parameter_name)) continue;
        nb::object value = check(PyObject_GetItem(arguments.ptr(), parameter_name.ptr()));
        nb::object kind = nb::getattr(parameter, name<"kind">());
        if (kind.equal(positional_only) || kind.equal(positional_or_keyword))
            positional.append(value);
        else if (kind.is(var_positional))
            call_method(positional, name<"extend">(), value);
        else if (kind.is(keyword_only))
            residual[parameter_name] = value;
        else if (kind.is(var_keyword))
            call_method(residual, name<"update">(), value);
    }
    if (names_reserved(module, residual)) return as_received;
    return nb::object(nb::make_tuple(name<"raw">(), as_tuple(positional), residual));
}

nb::object infer_pip(nb::handle, nb::handle self, nb::handle lu, nb::handle func) {
    nb::object packages = nb::none();
    support::on_exception(
        [&] {
            nb::object src = call_method(self, name<"_get_src">(), func);
            nb::object found = nb::getattr(lu, name<"_detect_local_packages">())(func, src);
            if (truthy(found)) packages = check(PySequence_List(found.ptr()));
        },
        // The client's first look at the installed packages takes its time:
        // the program's own alarm may go off meanwhile.
        [&](nb::python_error& e) {
            support::pass_program_signal(e);
        });
    return packages;
}

}  // namespace

PyMethodDef monitor_cloud_methods[] = {
    OSTREL_METHOD(cloud_execute, "_RedadaraMonitor._cloud_execute",
                  "func, args, kwargs, gpu_pressure=False"),
    OSTREL_METHOD(partition_call, "_RedadaraMonitor._partition_call", "func, args, kwargs"),
    OSTREL_METHOD(infer_pip, "_RedadaraMonitor._infer_pip", "lu, func"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

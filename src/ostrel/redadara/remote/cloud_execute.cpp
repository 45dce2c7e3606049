// Cloud execution of one call that the offload decision approved. Three
// forms: the capture form, when an argument may be mutated, whose post-call
// argument state is written back into the caller's objects; the raw form,
// the plain remote call; and the call form, through a call shim, which
// carries keywords named like the client's run options and the run options
// themselves. Nothing is caught here: every failure reaches the dispatcher,
// which runs the function locally.

#include "prelude.hpp"
#include "remote/shared_memory.hpp"
#include "parts.hpp"
#include "remote/returned_arguments.hpp"
#include "remote/returned_classes.hpp"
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

// lu.run(*args, **kwargs) for `func`'s call; the classes a reply (or the
// error) brings back are set back as they were.
nb::object run_remote(nb::handle module, nb::handle self, nb::handle lu, nb::handle func,
                      nb::handle call_args, nb::handle call_kwargs, nb::handle args,
                      nb::handle kwargs) {
    ClassNamespaces classes(module, self, func, call_args, call_kwargs);
    return support::finally(
        [&] { return support::apply(nb::getattr(lu, name<"run">()), args, kwargs); },
        [&] { classes.restore(); });
}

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

// A new shim from the factory of that name.
nb::object make_shim(nb::handle module, bool pinned, nb::handle unsanitised,
                     nb::handle sanitising) {
    return global(module, pinned ? sanitising : unsanitised)();
}

// The capture shim of the module's capture factory. The module's own sends
// back only what the call changed, which only arrays and bytearrays can be
// told by: for a call with none among its arguments its lean twin does the
// same with a far smaller pickle. A factory a program put in place is
// called as it is.
nb::object capture_shim(nb::handle module, bool pinned, nb::handle args, nb::handle kwargs) {
    nb::object factory =
        global(module, pinned ? name<"_sanitize_capture_shim">() : name<"_capture_shim">());
    if (factory.ptr() == module_state.made_capture[pinned] &&
        !arguments_hold_buffers(module, args, kwargs))
        return nb::handle(module_state.lean_capture[pinned])();
    return factory();
}

// `lu.run(shim, func, args, kwargs, **extra)` with the function's module
// registered for by-value pickling for exactly the duration of the run.
nb::object run_through_shim(nb::handle module, nb::handle self, nb::handle lu, nb::handle func,
                            nb::handle shim, nb::handle args, nb::handle kwargs, nb::handle pin,
                            nb::handle pip) {
    nb::object mod = call_method(self, name<"_register_by_value">(), func);
    auto release = [&] { call_method(self, name<"_unregister_by_value">(), mod); };
    return support::finally(
        [&] {
            nb::object extra = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(pin);
            if (PyList_Check(pip.ptr()) && PyList_GET_SIZE(pip.ptr()) > 0)
                check(PyDict_SetItem(extra.ptr(), name<"pip_packages">().ptr(), pip.ptr()));
            return run_remote(module, self, lu, func, args, kwargs,
                              nb::make_tuple(shim, func, args, kwargs), extra);
        },
        release);
}

// The three forms, in the order the call qualifies for them.
nb::object execute(nb::handle module, nb::handle self, nb::handle func, nb::handle call_args,
                   nb::handle call_kwargs, nb::handle pressure) {
    nb::object lu = call(nb::getattr(self, name<"_get_lumbra">()));
    if (lu.is_none()) {
        nb::object error = global(module, name<"_SubmitError">());
        PyErr_SetString(error.ptr(), "lumbra unavailable (cooldown)");
        throw nb::python_error();
    }
    nb::object pin = nb::getattr(self, name<"_gpu_pin">())(func, pressure, call_args, call_kwargs);
    bool pinned = truthy(pin);

    if (truthy(nb::getattr(self, name<"_needs_writeback">())(call_args, call_kwargs))) {
        nb::object pip = nb::getattr(self, name<"_infer_pip">())(lu, func);
        nb::object capture = capture_shim(module, pinned, call_args, call_kwargs);
        nb::object packed =
            run_through_shim(module, self, lu, func, capture, call_args, call_kwargs, pin, pip);
        auto [result, post_args, post_kwargs] = support::unpack<3>(packed);
        ReturnedArguments returned(call_args, call_kwargs, post_args, post_kwargs);
        returned.adopt_into_containers();
        nb::getattr(self, name<"_apply_writeback">())(call_args, call_kwargs, post_args,
                                                      post_kwargs);
        return returned.result(result);
    }

    nb::object partition = nb::getattr(self, name<"_partition_call">())(func, call_args, call_kwargs);
    auto [mode, run_args, run_kwargs] = support::unpack<3>(partition);
    if (!pinned && mode.equal(name<"raw">())) {
        nb::object positional = nb::make_tuple(func) + as_tuple(run_args);
        return run_remote(module, self, lu, func, call_args, call_kwargs, positional, run_kwargs);
    }
    nb::object pip = nb::getattr(self, name<"_infer_pip">())(lu, func);
    nb::object call = make_shim(module, pinned, name<"_call_shim">(), name<"_sanitize_call_shim">());
    return run_through_shim(module, self, lu, func, call, run_args, run_kwargs, pin, pip);
}

nb::object cloud_execute(nb::handle module, nb::handle self, nb::handle func, nb::handle call_args,
                         nb::handle call_kwargs, nb::handle gpu_pressure) {
    return with_hook_paused(module, self, [&] {
        return execute(module, self, func, call_args, call_kwargs, gpu_pressure);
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
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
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
    support::ignoring_exceptions([&] {
        nb::object src = call_method(self, name<"_get_src">(), func);
        nb::object found = nb::getattr(lu, name<"_detect_local_packages">())(func, src);
        if (truthy(found)) packages = check(PySequence_List(found.ptr()));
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

// _RedadaraMonitor: construction, start, stop, pickled state and the
// per-thread set of executing calls. The class is a plain Python class whose
// state lives in the instance dictionary; its other methods come from the
// parts that specify them.

#include <optional>
#include <string>

#include "prelude.hpp"
#include "methods.hpp"
#include "core/deferred_globals.hpp"
#include "core/exit_release.hpp"
#include "core/fork.hpp"
#include "core/monitor.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "interception/pickling.hpp"
#include "parts.hpp"
#include "remote/outbound/client.hpp"
#include "support/classes.hpp"
#include "support/py_lock.hpp"

namespace ostrel::redadara {

namespace {

// The name `kind` is looked up on `threading` at each call and then called without arguments.
// Besides "Lock" and "RLock" it also serves for "local", so `_tls` is made the same way as the
// locks.
nb::object new_lock(nb::handle module, const char* kind) {
    return nb::getattr(global(module, name<"threading">()), kind)();
}

// The keys the pickled state leaves out: live resources, the caller's frame
// and namespace, and the secret.
constexpr const char* kUnpickled[] = {
    "_scope_lock", "_lumbra_lock", "_prewarm_lock", "_by_value_lock", "_tls",
    "_load_gate", "_wrapped_classes", "_wrapped_modules", "_caller_frame", "_caller_globals",
    "_original_trace", "_hook_fn", "_lumbra", "api_key",
};

// Gives the instance each attribute that the other methods read, so that none of them has to test
// for a missing one. The settings are stored as given, without a check of type or range. No
// thread, hook or client is made here: `_load_gate`, `_hook_fn` and `_lumbra` stay None until a
// later call fills them.
nb::object init(nb::handle module, nb::handle self, nb::handle policy, nb::handle fast,
                nb::handle threshold, nb::handle gpu_threshold, nb::handle check_interval,
                nb::handle api_key, nb::handle api_url, nb::handle verbose, nb::handle min_seconds,
                nb::handle max_payload_bytes, nb::handle prewarm, nb::handle cooldown_base,
                nb::handle cooldown_cap, nb::handle clock, nb::handle lumbra_factory,
                nb::handle sample_source) {
    // Each value goes through the ordinary attribute protocol and so ends up in the instance
    // dictionary, which `get_state` copies and the kept readings look into.
    auto set = [&](const char* attr, nb::handle value) { nb::setattr(self, attr, value); };

    set("policy", policy);
    set("fast", fast);
    set("threshold", threshold);
    set("gpu_threshold", gpu_threshold.is_none() ? threshold : gpu_threshold);
    set("check_interval", check_interval);
    set("verbose", verbose);
    set("min_seconds", min_seconds);
    set("max_payload_bytes", max_payload_bytes);
    set("prewarm", prewarm);
    set("cooldown_base", cooldown_base);
    set("cooldown_cap", cooldown_cap);

    // The key is tested by truth at each stage: an empty argument counts as not given, and an
    // empty first variable lets the second one be asked.
    nb::object key;
    if (truthy(api_key)) {
        key = nb::borrow(api_key);
    } else {
        key = environ_get(module, nb::str("OSTREL_API_KEY"));
        if (!truthy(key)) key = environ_get(module, nb::str("LUMBRA_API_KEY"));
    }
    set("api_key", key);
    // Unlike the key, what the environment gives for the URL is replaced by the default only when
    // it is None; the argument itself is tested by truth.
    nb::object url;
    if (truthy(api_url)) {
        url = nb::borrow(api_url);
    } else {
        url = environ_get(module, nb::str("OSTREL_API_URL"));
        if (url.is_none()) url = global(module, name<"_DEFAULT_API_URL">());
    }
    set("api_url", url);

    set("_clock", clock);
    set("_lumbra_factory", lumbra_factory);
    set("_sample_source", sample_source);
    set("_running", Py_False);
    set("_predict_cache", nb::dict());
    set("_src_cache", nb::dict());
    set("_pickle_cache", nb::dict());
    set("_demoted", nb::set());
    set("_offload_incompatible", nb::set());
    set("_remote_verdicts", nb::dict());
    set("_offload_failures", nb::dict());
    set("_benefit_ok", nb::set());
    set("_relaxed_cache", nb::dict());
    set("_libref_cache", nb::dict());
    set("_gpu_cache", nb::dict());
    set("_effect_cache", nb::dict());
    set("_self_mut_cache", nb::dict());
    set("_wrapped_classes", nb::dict());
    set("_wrapped_modules", nb::set());
    set("_wrap_methods",
        global(module, name<"_env_bool">())("OSTREL_REDADARA_WRAP_METHODS", true));
    set("_forward_open", Py_False);
    set("_observed_seconds", nb::dict());
    set("_recent_calls", nb::dict());
    set("_wrapped", nb::dict());
    set("_scope_lock", new_lock(module, "RLock"));
    set("_caller_globals", Py_None);
    set("_caller_frame", Py_None);
    set("_forward_names", nb::set());
    set("_hook_installed", Py_False);
    set("_hook_started_at", nb::float_(0.0));
    set("_hook_calls", nb::int_(0));
    set("_hook_fn", Py_None);
    set("_original_trace", Py_None);
    set("_load_gate", Py_None);
    set("_lumbra", Py_None);
    set("_lumbra_lock", new_lock(module, "Lock"));
    set("_lumbra_retry_at", nb::float_(0.0));
    set("_lumbra_backoff", cooldown_base);
    set("_prewarm_lock", new_lock(module, "Lock"));
    set("_prewarmed", Py_False);
    set("_by_value_lock", new_lock(module, "Lock"));
    set("_by_value_refs", nb::dict());
    set("_tls", new_lock(module, "local"));
    set("_atexit_registered", Py_False);
    set("_filename_cache", nb::dict());
    set("_exclude_prefixes", global(module, name<"_compute_exclude_prefixes">())());
    // A tracer, profiler or debugger kept a call local, and the log said so.
    set("_watcher_noted", Py_False);
    // Python raises a TypeError when `__init__` returns anything but None.
    return nb::none();
}

// The constructor's parameters, keyword-only, with their defaults; those
// that name settings or `time.monotonic` are bound at import, as a Python
// default argument is.
using Init = support::Signed<
    "_RedadaraMonitor.__init__",
    "self, *, policy='auto', fast=False, threshold=85.0, gpu_threshold=None, "
    "check_interval=0.5, api_key=None, api_url=None, verbose=True, "
    "min_seconds=_MIN_SECONDS_DEFAULT, max_payload_bytes=_MAX_PAYLOAD_BYTES_DEFAULT, "
    "prewarm=False, cooldown_base=_COOLDOWN_BASE_DEFAULT, cooldown_cap=_COOLDOWN_CAP_DEFAULT, "
    "clock=time.monotonic, lumbra_factory=None, sample_source=None",
    init>;

// Builds and starts the load gate, whose limits follow the CPU threshold.
void start_load_gate(nb::handle module, nb::handle self) {
    // The two limits lie on either side of the threshold, so that a load hovering around it does
    // not switch the gate at each sample.
    nb::object threshold = nb::getattr(self, name<"threshold">());
    nb::object floor = nb::float_(0.0);
    nb::object cpu_off = threshold - global(module, name<"_CPU_OFF_MARGIN">());
    nb::dict kwargs;
    kwargs["clock"] = nb::getattr(self, name<"_clock">());
    kwargs["sample_source"] = nb::getattr(self, name<"_sample_source">());
    kwargs["cpu_on"] = threshold + global(module, name<"_CPU_ON_MARGIN">());
    // A low threshold may be smaller than the margin, so the lower limit is kept from going below
    // zero. Were the margin 10, a threshold of 5 would give -5, and 0.0 is passed instead.
    kwargs["cpu_off"] = cpu_off > floor ? cpu_off : floor;
    // A bound method, so the gate keeps the monitor alive for as long as it holds this callback.
    kwargs["on_sample"] = nb::getattr(self, name<"_periodic_rescan">());
    nb::object gate_class = global(module, name<"_LoadGate">());
    nb::object gate = check(PyObject_Call(gate_class.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    // Stored before it is started: if `start` raises, stop() still finds the gate on the monitor
    // and can stop it.
    nb::setattr(self, name<"_load_gate">(), gate);
    call_method(gate, name<"start">());
}

// Marks the monitor as running, starts the load sampling where the policy needs it, wraps the
// caller's namespace and then registers the exit handlers. An error on the way is not undone here:
// it leaves the monitor marked as running, and stop() does the cleaning up.
nb::object start(nb::handle module, nb::handle self, nb::handle frame) {
    // Start and stop exclude each other: a stop() that comes while the
    // monitor starts waits for the start to end, then undoes all of it.
    support::LockGuard hold(nb::getattr(self, name<"_scope_lock">()));
    // A second start() does nothing at all, even when it brings another frame: the namespace being
    // watched stays the one from the first call.
    if (truthy(nb::getattr(self, name<"_running">()))) return nb::none();
    // Set before any step that can fail. stop() returns at once when this flag is false, so
    // setting it last would leave a half-made start with its gate and wrappers in place.
    nb::setattr(self, name<"_running">(), Py_True);
    detach_in_forked_children(module, self);
    adopt_cloudpickle();  // a program that loaded cloudpickle ships wrappers by value
    nb::object policy = nb::getattr(self, name<"policy">());
    // Under any other policy `_load_gate` stays None, which a kept reading takes as no pressure.
    if (policy.equal(nb::str("auto")) || policy.equal(nb::str("loaded")))
        start_load_gate(module, self);

    if (!frame.is_none()) {
        // Skipped without a frame, so a restart keeps the `_caller_globals` of the earlier start,
        // which stop() leaves in place.
        nb::object caller_globals = nb::getattr(frame, name<"f_globals">());
        nb::setattr(self, name<"_caller_globals">(), caller_globals);
        nb::setattr(self, name<"_caller_frame">(), frame);
        call_method(self, name<"_forward_scan">(), frame);
        call_method(self, name<"_wrap_scope">(), nb::getattr(frame, name<"f_globals">()));
        // Asked only after the wrapping, so that the answer reflects the namespace as it is now.
        // The answer is stored as it comes, and a kept reading takes the direct road only when it
        // is the object False itself.
        nb::setattr(self, name<"_forward_open">(), call_method(self, name<"_forward_pending">()));
        // Read from the monitor's own clock, which may be one passed in, and set before the hook
        // can run.
        nb::setattr(self, name<"_hook_started_at">(), nb::getattr(self, name<"_clock">())());
        if (truthy(nb::getattr(self, name<"_forward_open">()))) call_method(self, name<"_install_hook">());
        // Without the hook nothing needs the frame (see _uninstall_hook).
        if (!truthy(nb::getattr(self, name<"_hook_installed">())))
            nb::setattr(self, name<"_caller_frame">(), Py_None);
    }
    release_program_at_exit(module);  // runs after the stop registered below
    // The flag keeps the registration to one per run: stop() clears it, so a restarted monitor
    // registers again. `atexit` calls the handler registered last first, which is why the shared
    // release handler above has to be registered before this one.
    if (!truthy(nb::getattr(self, name<"_atexit_registered">()))) {
        // The bound method refers to the monitor, so `atexit` keeps a started monitor alive until
        // stop() unregisters it, even if the program drops its own reference.
        nb::getattr(global(module, name<"atexit">()), "register")(nb::getattr(self, name<"stop">()));
        nb::setattr(self, name<"_atexit_registered">(), Py_True);
    }
    if (nb::object logger = quiet_logger(module); logger.is_valid())
        nb::getattr(logger, "info")("Redadara monitor started  policy=%s  fast=%s", policy,
                                    nb::getattr(self, name<"fast">()));
    return nb::none();
}

// Runs every step of `stop`, keeping the first error to raise at the end,
// so that a failing step never leaves the client open or the exit
// registration behind.
class StepsGuard {
public:
    // Only Python errors are held back; another C++ exception leaves `stop` at once. Catching the
    // error also takes it out of the interpreter's error indicator, so the next step starts with
    // none set.
    template <class Step>
    void run(Step&& step) {
        try {
            step();
        } catch (nb::python_error& e) {
            // Errors after the first are dropped, since a later failure is often only a
            // consequence of the first.
            if (!first_) first_.emplace(std::move(e));
        }
    }
    // To be called once, after the last step: the error is moved out, and what stays behind must
    // not be thrown again.
    void rethrow() {
        if (first_) throw std::move(*first_);
    }

private:
    std::optional<nb::python_error> first_;
};

// Works in two halves. Under the scope lock the monitor is marked as stopped and its bindings are
// put back; after the lock is released come the steps that may wait, such as stopping the gate and
// closing the client. Each step runs even if an earlier one raised.
nb::object stop(nb::handle module, nb::handle self) {
    StepsGuard steps;
    // Declared outside the locked block because the gate is taken from the monitor inside it and
    // stopped after it.
    nb::object gate = nb::none();
    {
        // Under the scope lock, as start() runs; a rescan still in flight
        // then finds the monitor stopped and wraps nothing.
        support::LockGuard hold(nb::getattr(self, name<"_scope_lock">()));
        // Covers a second stop(), a monitor never started and one detached in a forked child,
        // whose flag the fork handler has cleared.
        if (!truthy(nb::getattr(self, name<"_running">()))) return nb::none();
        nb::setattr(self, name<"_running">(), Py_False);
        // A client still being made keeps the old lock: its maker sees the
        // new one and closes it (see _get_lumbra). Waits for nothing.
        steps.run([&] { nb::setattr(self, name<"_lumbra_lock">(), new_lock(module, "Lock")); });
        steps.run([&] { call_method(self, name<"_uninstall_hook">()); });
        // A frame keeps its local variables and its calling frames alive, so it is dropped even if
        // removing the hook failed.
        steps.run([&] { nb::setattr(self, name<"_caller_frame">(), Py_None); });
        // Taking the gate off the monitor under the lock settles whose it is: a start() that gets
        // the lock next stores its own gate, and the code below stops only the one taken here.
        steps.run([&] {
            gate = nb::getattr(self, name<"_load_gate">());
            nb::setattr(self, name<"_load_gate">(), Py_None);
        });
        steps.run([&] { call_method(self, name<"_unwrap_all">()); });
    }
    // Outside the lock: stopping the gate waits for a sample under way,
    // whose rescan may be waiting for the lock.
    steps.run([&] {
        // None under the policies that start no gate, or when the start failed before one was
        // stored.
        if (!gate.is_none()) call_method(gate, name<"stop">());
    });
    steps.run([&] {
        nb::object client = nb::getattr(self, name<"_lumbra">());
        // Leaves this step only; the steps after it still run.
        if (client.is_none()) return;
        close_client(client);
        nb::setattr(self, name<"_lumbra">(), Py_None);
    });
    steps.run([&] {
        if (!truthy(nb::getattr(self, name<"_atexit_registered">()))) return;
        support::ignoring_exceptions([&] {
            // This is a new bound method object, not the one registered, but `atexit.unregister`
            // compares with `==`, and bound methods of the same object and function are equal.
            nb::getattr(global(module, name<"atexit">()), "unregister")(nb::getattr(self, name<"stop">()));
        });
        // Cleared even if unregistering raised, so that a later start() registers again.
        nb::setattr(self, name<"_atexit_registered">(), Py_False);
    });
    steps.run([&] {
        if (nb::object logger = quiet_logger(module); logger.is_valid())
            nb::getattr(logger, "info")("Redadara monitor stopped.");
    });
    steps.rethrow();
    return nb::none();
}

// Works on a shallow copy: removing entries leaves the live monitor untouched, while the values
// that remain are the same objects the monitor uses.
nb::object get_state(nb::handle, nb::handle self) {
    nb::object attributes = nb::getattr(self, name<"__dict__">());
    auto state = nb::steal<nb::dict>(check(PyDict_Copy(attributes.ptr())).release());
    // An absent key is passed over, since `del` would raise a KeyError for it.
    for (const char* key : kUnpickled)
        if (state.contains(key)) nb::del(state[key]);
    // The registry's entries hold whole user namespaces: they either fail
    // to pickle or drag user data along, and mean nothing elsewhere.
    if (state.contains("_wrapped")) state["_wrapped"] = nb::dict();
    return nb::object(state);
}

// Unpickling does not run `__init__`, so whatever `get_state` left out has to be made here. The
// saved state goes in first and the fresh values after it, so they win even if the state carries
// one of those names.
nb::object set_state(nb::handle module, nb::handle self, nb::handle state) {
    call_method(nb::getattr(self, name<"__dict__">()), name<"update">(), state);
    renew_locks(module, self);
    // `renew_locks` leaves `_tls` alone, because a forked child goes on using the one it has; an
    // unpickled monitor has none yet.
    nb::setattr(self, name<"_tls">(), new_lock(module, "local"));
    nb::setattr(self, name<"_load_gate">(), Py_None);
    nb::setattr(self, name<"_wrapped_classes">(), nb::dict());
    nb::setattr(self, name<"_wrapped_modules">(), nb::set());
    // The API key is among these, so an unpickled monitor holds None for it until someone sets
    // one.
    for (const char* key : {"_caller_frame", "_caller_globals", "_original_trace", "_hook_fn",
                            "_lumbra", "api_key"})
        nb::setattr(self, key, Py_None);
    return nb::none();
}

PyMethodDef lifecycle_methods[] = {
    OSTREL_METHOD(start, "_RedadaraMonitor.start", "caller_frame=None",
                  R"(Start the monitor on the module of caller_frame; do nothing if running.

Under the policies "auto" and "loaded" starts the daemon thread
"ostrel-overflow-load" that samples the load. With a frame: scans the
frame's source file for the functions defined further down, wraps the
heavy functions and the public methods of the user classes in its globals
(and in the user modules they reach) and installs the first-sight trace
hook while some of those names are still unbound. Registers stop() with
the interpreter's exit handlers and logs "Redadara monitor started
policy=... fast=...". Without a frame only the load sampling and the exit
registration happen.

Args:
    caller_frame: a frame object of the module to watch, or None.

Raises:
    Exception: what the scan, the wrapping, the hook or the sampling
        thread raised; the monitor is then half started and stop() cleans
        it up (redadara() does that itself).)"),
    OSTREL_METHOD(stop, "_RedadaraMonitor.stop", "",
                  R"(Stop the monitor: put back every binding it wrapped; do nothing if stopped.

Removes the trace hook, stops the load sampling thread, unwraps every
function, method and class it wrapped, switches the service client's
progress display off and closes the client (one still being made is closed
as it comes, and its call runs locally), unregisters itself from the exit
handlers and logs "Redadara monitor stopped.". Runs at interpreter
exit unless called before. A stopped monitor can be started again; its
verdicts and timings are kept.)"),
    OSTREL_METHOD(get_state, "_RedadaraMonitor.__getstate__", ""),
    OSTREL_METHOD(set_state, "_RedadaraMonitor.__setstate__", "state"),
    OSTREL_SIGNED(methods::Executing),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Puts new locks in place without releasing the old ones, which may be missing (after unpickling)
// or held by a thread that no longer exists (after a fork). A thread still holding an old lock
// would not keep out one that takes the new, so call this only while no other thread uses the
// monitor. The kinds must match those in `init`.
void renew_locks(nb::handle module, nb::handle self) {
    nb::setattr(self, name<"_scope_lock">(), new_lock(module, "RLock"));
    nb::setattr(self, name<"_lumbra_lock">(), new_lock(module, "Lock"));
    nb::setattr(self, name<"_prewarm_lock">(), new_lock(module, "Lock"));
    nb::setattr(self, name<"_by_value_lock">(), new_lock(module, "Lock"));
}

nb::object methods::executing(nb::handle, nb::handle self) {
    return executing_set(nb::getattr(self, name<"_tls">()));
}

// Gives the calling thread's own set, making it at the first call. The set lives as an attribute
// of a `threading.local`, so no other thread sees it through `tls` and no lock is needed. The
// stored object itself is returned, not a copy: what a caller adds is there at the next call, and
// `kept_executing_set` relies on this identity.
nb::object executing_set(nb::handle tls) {
    PyObject* stack = nullptr;
    // A missing attribute is no error here: the call leaves `stack` null and raises nothing, which
    // is the normal case on a thread's first call.
    check(PyObject_GetOptionalAttr(tls.ptr(), name<"stack">().ptr(), &stack));
    nb::object keys = nb::steal(stack);
    if (!keys.is_valid() || keys.is_none()) {
        keys = nb::set();
        nb::setattr(tls, name<"stack">(), keys);
    }
    return keys;
}

// Compares identity with the default bound at import. If the program later replaces
// `time.monotonic`, a monitor built without a clock still passes, while one given the replacement
// does not and so never takes the direct road.
bool is_default_clock(nb::handle clock) {
    return clock.is(Init::default_of<"clock">());
}

// Builds the Python class from a body, the constructor and the method tables of the other parts,
// and binds it in the module.
void add_monitor_class(nb::handle module) {
    nb::object signature;
    // Gives the constructor's definition and also fills `signature`, so it has to run before the
    // class body is put together.
    PyMethodDef* init_def = Init::bind(module, &signature);
    nb::dict body;
    body["__doc__"] = nb::str(R"(The process-wide monitor that redadara() builds, starts and returns.

It holds the settings it was built with (policy, fast, threshold,
gpu_threshold, check_interval, verbose, min_seconds, max_payload_bytes,
prewarm, cooldown_base, cooldown_cap, api_url), the per-function verdicts
and timings, the wrapped bindings, the load sampling and the service
client. Use start() and stop(); everything else is internal. A pickled
monitor leaves out its locks, threads, client, trace state and API key.)");
    // The clock default has no literal form, so the signature is given whole.
    body["__signature__"] = signature;
    nb::object monitor = support::make_class(module, "_RedadaraMonitor", nb::make_tuple(), body);
    support::add_init(module, monitor, init_def);
    for (PyMethodDef* table : {lifecycle_methods, monitor_dispatch_methods,
                               monitor_admission_methods, monitor_forward_methods,
                               monitor_wrapping_methods, monitor_user_code_methods,
                               monitor_heaviness_methods, monitor_pressure_methods,
                               monitor_safety_methods, monitor_self_mutation_methods,
                               monitor_callee_walk_methods, monitor_payload_size_methods,
                               monitor_picklability_methods, monitor_client_methods,
                               monitor_cloud_methods, monitor_by_value_methods,
                               monitor_gpu_methods, monitor_writeback_methods})
        support::add_self_methods(monitor, table);
    // Comes after the last method is added: changing a class invalidates its version tag, and the
    // kept readings compare that tag to notice a replaced method.
    monitor_class.capture(monitor, module);
    nb::setattr(module, name<"_RedadaraMonitor">(), monitor);
}

}  // namespace ostrel::redadara

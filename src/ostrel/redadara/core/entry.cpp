// The public entry `redadara()` and its policy resolution.

#include "prelude.hpp"
#include "core/settings.hpp"
#include "parts.hpp"
#include "support/py_lock.hpp"
#include "support/signed_function.hpp"

namespace ostrel::redadara {

namespace {

// The error text in resolve_policy spells these four words by hand, so a word added here has to be
// added there too. should_offload compares against "off", "always" and "loaded" and handles
// whatever is left as "auto".
constexpr const char* kPolicies[] = {"auto", "loaded", "always", "off"};

// The stripped, lower-cased policy when it is one of the four, else null.
nb::object valid_policy(nb::handle text) {
    // Both steps are Python method calls on the text, so " Loaded " becomes "loaded". A blank text
    // becomes an empty word, which equals none of the four.
    nb::object word = call_method(call_method(text, name<"strip">()), name<"lower">());
    for (const char* policy : kPolicies)
        if (word.equal(nb::str(policy))) return nb::str(policy);
    // No match is an invalid object, not None, so callers test is_valid() before using the result.
    return nb::object();
}

// The first source that yields a policy wins: the argument, then the environment variable, then a
// default chosen by the two flags. With policy None, the variable set to "fast" and threshold_set
// true, the variable matches nothing and the result is "loaded".
nb::object resolve_policy(nb::handle module, nb::handle policy, nb::handle threshold_set,
                          nb::handle gpu_threshold_set) {
    if (!policy.is_none()) {
        // A policy that is not a string is judged by its str(): 5 becomes "5" and is refused. An
        // empty string is not None, so it raises as well, whereas a blank environment variable is
        // passed over.
        nb::object text = PyUnicode_Check(policy.ptr()) ? nb::borrow(policy) : nb::str(policy);
        nb::object chosen = valid_policy(text);
        if (chosen.is_valid()) return chosen;
        // The message shows the caller's own object by its repr, not the stripped and lower-cased
        // word.
        support::raise(PyExc_ValueError,
                       "redadara(policy=%R) must be one of ['always', 'auto', 'loaded', 'off']",
                       policy.ptr());
    }
    // An invalid or blank variable is ignored without a message.
    nb::object from_env = environ_get(module, nb::str("OSTREL_REDADARA_POLICY"));
    if (truthy(from_env)) {
        nb::object chosen = valid_policy(from_env);
        if (chosen.is_valid()) return chosen;
    }
    // These flags say whether a threshold was passed, not what it holds, so threshold=0 also
    // selects "loaded".
    bool loaded = truthy(threshold_set) || truthy(gpu_threshold_set);
    return nb::object(nb::str(loaded ? "loaded" : "auto"));
}

// The caller's frame: this function adds no frame of its own, so the
// current Python frame is the code that called `redadara()`.
nb::object caller_frame(nb::handle module) {
    // Depth 0 is the innermost Python frame. sys._getframe raises ValueError when the stack is not
    // that deep, and an interpreter may lack the function altogether; both cases give None, which
    // start() then receives as its frame. Other errors go on to the caller.
    try {
        return nb::getattr(global(module, name<"sys">()), "_getframe")(0);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_AttributeError)) return nb::none();
        throw;
    }
}

// Serialises the calls of `redadara()`: each retires the monitor of the
// call before, builds and starts its own as one step, so that two threads
// calling at once never leave a monitor running that no call retired.
// Made at the first call; kept for the process.
nb::handle the_entry_lock(nb::handle module) {
    // `threading` is one of the deferred globals, so reading it through global() here can be what
    // first imports it.
    return support::kept_rlock(global(module, name<"threading">()), module_state.entry_lock);
}

void retire(nb::handle module, nb::handle previous) {
    if (previous.is_none()) return;
    // The getattr makes a new bound method, which still matches the registered one because
    // atexit.unregister compares with ==. A failure here is dropped so that stop() below still
    // runs.
    support::ignoring_exceptions([&] {
        nb::getattr(global(module, name<"atexit">()), "unregister")(nb::getattr(previous, name<"stop">()));
    });
    // Outside the guard on purpose: an exception from stop() leaves redadara() before a new
    // monitor is built, and `_active_monitor` still names the old one.
    call_method(previous, name<"stop">());
}

nb::object redadara(nb::handle module, nb::handle fast, PyObject* threshold,
                    nb::handle check_interval, nb::handle api_key, nb::handle api_url,
                    PyObject* gpu_threshold, nb::handle verbose, nb::handle policy,
                    nb::handle priority, nb::handle flexible, nb::handle frame_arg) {
    // threshold and gpu_threshold: null when not given, as the sentinel's
    // test is against the module's `_UNSET` at the time of the call.
    nb::object unset = global(module, name<"_UNSET">());
    // None counts as passed: threshold=None selects the "loaded" default and then fails in float()
    // with TypeError.
    auto passed = [&](PyObject* value) { return value && !unset.is(value); };

    // The test is for None and not for truth, so priority=0 or flexible=False warns too.
    if (!priority.is_none() || !flexible.is_none()) {
        // stacklevel 1 from here is the caller's own line.
        nb::dict kwargs;
        kwargs["stacklevel"] = 1;
        // Under a warnings filter that turns this category into an error, the call raises here,
        // while the earlier monitor is still untouched.
        check(PyObject_Call(nb::getattr(global(module, name<"warnings">()), "warn").ptr(),
                            nb::make_tuple("redadara(priority=, flexible=) are not implemented "
                                           "and are ignored",
                                           nb::handle(PyExc_DeprecationWarning))
                                .ptr(),
                            kwargs.ptr()));
    }
    // Called through the module's global and not as the C++ function, so a replacement bound under
    // that name takes effect.
    nb::object resolved = global(module, name<"_resolve_policy">())(
        policy, nb::bool_(passed(threshold)),
        nb::bool_(passed(gpu_threshold)));
    nb::object env_float = global(module, name<"_env_float">());
    // Only the chosen branch runs, so a passed threshold leaves the variable unread.
    nb::object cpu_threshold = passed(threshold)
                                   ? check(PyNumber_Float(threshold))
                                   : env_float("OSTREL_REDADARA_THRESHOLD", 85.0);
    nb::object gpu = passed(gpu_threshold) ? check(PyNumber_Float(gpu_threshold)) : nb::none();

    // Policy and thresholds are settled before this point, so a refused argument leaves the
    // earlier monitor running. The guard lasts until the function returns, which keeps start()
    // inside the locked stretch.
    support::LockGuard one_at_a_time(the_entry_lock(module));
    // Read under the lock, so a call that had to wait finds the monitor stored by the call before
    // it.
    retire(module, global(module, name<"_active_monitor">()));

    // The monitor takes its settings by keyword, so these keys have to agree with the parameter
    // names of its constructor.
    nb::dict kwargs;
    kwargs["policy"] = resolved;
    kwargs["fast"] = fast;
    kwargs["threshold"] = cpu_threshold;
    kwargs["gpu_threshold"] = gpu;
    kwargs["check_interval"] = check_interval;
    kwargs["api_key"] = api_key;
    kwargs["api_url"] = api_url;
    kwargs["verbose"] = verbose;
    // The fallback is looked up in the module at this call, so a changed `_MIN_SECONDS_DEFAULT`
    // applies to the next monitor built.
    kwargs["min_seconds"] = env_float("OSTREL_REDADARA_MIN_SECONDS",
                                      global(module, name<"_MIN_SECONDS_DEFAULT">()));
    kwargs["max_payload_bytes"] =
        payload_bytes(env_float("OSTREL_REDADARA_MAX_PAYLOAD_MB", 256.0));
    kwargs["prewarm"] = global(module, name<"_env_bool">())("OSTREL_REDADARA_PREWARM", false);
    kwargs["cooldown_base"] = env_float("OSTREL_REDADARA_COOLDOWN",
                                        global(module, name<"_COOLDOWN_BASE_DEFAULT">()));
    nb::object monitor_class = global(module, name<"_RedadaraMonitor">());
    nb::object monitor =
        check(PyObject_Call(monitor_class.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    // Stored before start() runs, so the next call can retire this monitor even when starting it
    // fails.
    nb::setattr(module, name<"_active_monitor">(), monitor);

    // A frame handed in wins. The lookup has to happen in this call, while the current Python
    // frame is still the caller's.
    nb::object frame = frame_arg.is_none() ? caller_frame(module) : nb::borrow(frame_arg);
    support::on_exception([&] { call_method(monitor, name<"start">(), frame); },
                          [&](nb::python_error& e) {
                              // On this path `logger` may be bound for the first time, which
                              // imports `logging`.
                              nb::getattr(global(module, name<"logger">()), "warning")(
                                  "redadara monitor failed to start (%s) — feature disabled",
                                  e.value());
                              // This undoes whatever start() had done before it failed, and a
                              // second failure is dropped. The monitor remains in
                              // `_active_monitor`, so the next redadara() call stops it once more:
                              // stop() has to bear being called twice.
                              support::ignoring_exceptions(
                                  [&] { call_method(monitor, name<"stop">()); });
                          });
    return monitor;
}

// redadara() reads this function back from the module by the name given here, so the two spellings
// must agree.
PyMethodDef resolve_policy_def[] = {
    OSTREL_DEF(resolve_policy, "_resolve_policy", "policy, threshold_set, gpu_threshold_set"),
    {nullptr, nullptr, 0, nullptr},
};

// The defaults quoted in this text, such as 85.0 and 256, repeat literals in redadara() and have
// to change together with them.
constexpr char redadara_doc[] = R"doc(Start offloading heavy calls of the calling module; return the monitor.

Replaces the monitor of any earlier call: that one is stopped (every
binding it wrapped is put back) before the new one is built. The new
monitor scans the calling module, wraps its heavy functions and the public
methods of its classes, catches functions defined further down while its
first-sight trace hook runs (at most OSTREL_REDADARA_HOOK_DEADLINE seconds,
8 by default, and OSTREL_REDADARA_HOOK_CALL_CAP traced events, so import
large libraries before this call), and stops itself at interpreter exit.
A monitor that fails to start is logged ("redadara monitor failed to
start (...) — feature disabled"), stopped and still returned. It is a
function, not a decorator.

Args:
    fast: handed to the service client and shown in the start message.
    threshold: CPU threshold in percent of all logical CPUs, converted
        with float(). Not given: OSTREL_REDADARA_THRESHOLD, else 85.0.
        Giving it makes "loaded" the default policy.
    check_interval: stored on the monitor; the load sampling keeps its
        own interval (OSTREL_REDADARA_SAMPLE_INTERVAL).
    api_key: API key for the service client. Not given or empty:
        OSTREL_API_KEY, else LUMBRA_API_KEY.
    api_url: API base URL for the service client. Not given or empty:
        OSTREL_API_URL, else the built-in default.
    gpu_threshold: converted with float() and stored; giving it makes
        "loaded" the default policy.
    verbose: print the offload banner ("  ↑ Redadara → Cloud: name()")
        on standard output for each offloaded call.
    policy: "auto", "loaded", "always" or "off" (blanks and case are
        ignored). Not given: OSTREL_REDADARA_POLICY when it holds one of
        them, else "loaded" when threshold or gpu_threshold is given, else
        "auto". auto: strictly heavy calls go out whatever the load, less
        heavy ones while the machine is overloaded once a local run has
        taken OSTREL_REDADARA_MIN_SECONDS; loaded: only under load; always:
        every call the safety chain lets go; off: none.
    priority, flexible: not implemented; any value but None gives a
        DeprecationWarning and is otherwise ignored.
    _caller_frame: the frame of the module to work on; None looks up the
        caller's frame.

Returns:
    The running monitor; its stop() puts every binding back, ends its
    threads and closes the service client.

Raises:
    ValueError: policy is not one of the four; nothing else changes.
    TypeError, ValueError: float() refuses threshold or gpu_threshold;
        the earlier monitor keeps running.

Environment read at each call: OSTREL_REDADARA_POLICY,
OSTREL_REDADARA_THRESHOLD, OSTREL_REDADARA_MIN_SECONDS,
OSTREL_REDADARA_MAX_PAYLOAD_MB (256), OSTREL_REDADARA_PREWARM and
OSTREL_REDADARA_COOLDOWN; when the monitor is built: OSTREL_API_KEY,
LUMBRA_API_KEY, OSTREL_API_URL and OSTREL_REDADARA_WRAP_METHODS; at each
call that asks for a GPU: OSTREL_REDADARA_GPU ("A100") and
OSTREL_REDADARA_GPU_COUNT. Arguments win over the environment.

Threads: under "auto" and "loaded" the daemon thread
"ostrel-overflow-load" samples this process tree's CPU and memory share
and the GPUs' load; with OSTREL_REDADARA_PREWARM the daemon thread
"ostrel-lumbra-warm" makes the service client ahead of the first
offloaded call.

The API key is handed to the service client only: it is never logged,
printed or pickled with the monitor.)doc";

// The parameters with their defaults; `_UNSET` is the sentinel bound at
// import, which a builtin's text signature cannot show.
using Signature = support::Signed<
    "redadara",
    "fast=False, threshold=_UNSET, check_interval=0.5, api_key=None, api_url=None, "
    "gpu_threshold=_UNSET, verbose=True, policy=None, priority=None, flexible=None, "
    "_caller_frame=None",
    redadara, redadara_doc>;

}  // namespace

// `_active_monitor` starts as None because the first redadara() call already reads it, and
// retire() takes None as nothing to stop.
void add_entry(nb::handle module) {
    nb::setattr(module, name<"_active_monitor">(), nb::none());
    support::add_functions(module, resolve_policy_def);
    nb::object signature;
    // bind() fills `signature` through the pointer, so it has to run before the function is added
    // with it.
    PyMethodDef* def = Signature::bind(module, &signature);
    support::add_signed_function(module, def, signature);
}

}  // namespace ostrel::redadara

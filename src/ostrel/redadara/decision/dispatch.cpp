// The per-call dispatcher: every call of a wrapped function arrives here,
// is decided, runs locally (timed) or remotely, and updates the outcome
// tables later decisions consult. An `Exception` of the decision or of the
// cloud path never reaches the program: the function then runs locally. The
// clock, the bookkeeping, the offload's log record and the prewarm around
// them are not guarded; the offload banner never fails a call.

#include <array>

#include "decision/admission.hpp"
#include "decision/dispatch.hpp"
#include "core/monitor.hpp"
#include "core/replacements.hpp"
#include "core/records.hpp"
#include "interception/forward.hpp"
#include "methods.hpp"
#include "parts.hpp"
#include "prelude.hpp"
#include "support/program_signal.hpp"
#include "remote/reply/replay.hpp"

namespace ostrel::redadara {

namespace {

using support::SelfView;

// While the forward window is open each call rewraps late definitions; any
// failure just closes the window.
void per_call_rescan(nb::handle module, const SelfView& view) {
    if (!truthy(view.get(name<"_forward_open">())) || view.get(name<"_caller_globals">()).is_none())
        return;
    nb::handle self = view.self();
    support::on_exception([&] { view.set(name<"_forward_open">(), rescan_window(module, self)); },
                          [&] { view.set(name<"_forward_open">(), Py_False); });
}

// Adds `sig` to the executing set; false when it was there already.
bool enter(nb::handle executing, nb::handle sig) {
    if (!PyAnySet_CheckExact(executing.ptr())) {
        if (contains(executing, sig)) return false;
        support::set_add(executing, sig);
        return true;
    }
    // One lookup: the set grows exactly when the key was not in it.
    Py_ssize_t before = PySet_GET_SIZE(executing.ptr());
    check(PySet_Add(executing.ptr(), sig.ptr()));
    return PySet_GET_SIZE(executing.ptr()) != before;
}

// `body()` with `sig` in the executing set, taken out again either way.
template <class Body>
nb::object while_executing(nb::handle executing, nb::handle sig, Body&& body) {
    return support::finally(body, [&] { support::set_discard(executing, sig); });
}

nb::object dispatch(nb::handle module, nb::handle self_, nb::handle func, nb::handle call_args,
                    nb::handle call_kwargs, nb::handle sig, nb::handle label, nb::handle thunk,
                    nb::handle is_method) {
    SelfView self(self_, monitor_class);
    per_call_rescan(module, self);
    // A nested call of the same function on this thread runs directly.
    nb::object executing = self.call<methods::Executing>();
    if (!enter(executing, sig)) return thunk();
    return while_executing(executing, sig, [&] {
        return self.call<methods::DispatchInner>(func, call_args, call_kwargs, sig, label, thunk,
                                                 is_method);
    });
}

void note_local_time(nb::handle module, const SelfView& self, nb::handle sig, nb::handle dt,
                       nb::handle why) {
    nb::object observed = self.get(name<"_observed_seconds">());
    check(PyObject_SetItem(observed.ptr(), sig.ptr(), dt.ptr()));
    nb::object proven = self.get(name<"_benefit_ok">());
    if (nb::borrow(dt) >= self.get(name<"min_seconds">())) {
        support::set_add(proven, sig);
        support::set_discard(self.get(name<"_demoted">()), sig);
        return;
    }
    // A function admitted by relaxed heaviness alone whose refused run
    // was short is demoted until a long run proves it.
    if (why.is(reason<"UNPROVEN">(module)) && !contains(proven, sig) &&
        truthy(call_method(self.get(name<"_relaxed_cache">()), name<"get">(), sig)))
        support::set_add(self.get(name<"_demoted">()), sig);
}

// The bookkeeping and the message of a failed offload; the local run
// follows outside the handler, so that what it raises carries no context
// of the failure, as in a plain run.
void note_cloud_failure(nb::handle module, nb::handle self, nb::handle sig, nb::handle label,
                        const nb::python_error& failure) {
    nb::object logger = global(module, name<"logger">());
    nb::object incompatible = nb::getattr(self, name<"_offload_incompatible">());
    if (failure.matches(global(module, name<"_EffectsError">()))) {
        // The run changed what cannot come back: this function stays local.
        nb::object args = nb::getattr(failure.value(), "args");
        nb::object verdicts = nb::getattr(self, name<"_remote_verdicts">());
        check(PyObject_SetItem(verdicts.ptr(), sig.ptr(), nb::borrow(args)[0].ptr()));
        nb::getattr(logger, name<"info">())(
            "redadara: a remote run of %s() changed %s — it runs locally from now on", label,
            nb::borrow(args)[1]);
        return;
    }
    if (failure.matches(global(module, name<"_ChangedMeanwhileError">()))) {
        // Not the function's fault: it stays as eligible as it was.
        nb::getattr(logger, name<"debug">())(
            "redadara: %s of %s() changed while its call was away — running locally",
            nb::borrow(nb::getattr(failure.value(), "args"))[0], label);
        return;
    }
    if (failure.matches(global(module, name<"_StateSyncError">()))) {
        // The remote run happened but its mutations could not be written
        // back (and were rolled back): never offload this function again.
        support::set_add(incompatible, sig);
        nb::getattr(logger, name<"warning">())("redadara write-back for %s() unsafe (%s) — running locally",
                                       label, failure.value());
        return;
    }
    if (failure.matches(global(module, name<"_SubmitError">()))) return;
    nb::object ename = attr_or(failure.type(), name<"__name__">(), nb::str("Error"));
    if (ename.equal(nb::str("RequestTooLarge"))) {
        // The client refused the call as larger than a request may be (an
        // argument left inline, or state the function reaches): every later
        // call would be pickled whole only to be refused again.
        nb::object verdicts = nb::getattr(self, name<"_remote_verdicts">());
        check(PyObject_SetItem(verdicts.ptr(), sig.ptr(), reason<"TOO_LARGE">(module).ptr()));
        nb::getattr(logger, name<"info">())(
            "redadara: a call of %s() is too large to send (%s) — it runs locally from now on",
            label, failure.value());
        return;
    }
    if (ename.equal(nb::str("SerializationError")))
        support::set_add(incompatible, sig);
    else
        call_method(self, name<"_note_offload_failure">(), sig);
    nb::getattr(logger, name<"warning">())("cloud offload of %s() failed (%s) — running locally", label,
                                   failure.value());
}

// The offloaded call: announced, the client prewarmed, run remotely, and
// run locally after a failure of the cloud path. An exception the
// program's own signal handler raised meanwhile is the program's.
nb::object run_offloaded(nb::handle module, const SelfView& self, nb::handle func,
                         nb::handle call_args, nb::handle call_kwargs, nb::handle sig,
                         nb::handle label, nb::handle thunk) {
    nb::handle self_ = self.self();
    // Outside the guard: a failure here reaches the caller.
    call_method(self_, name<"_announce_offload">(), func);
    call_method(self_, name<"_maybe_prewarm">());
    CommitWatch watch;
    try {
        nb::object gpu = call_method(self_, name<"_under_gpu_pressure">());
        nb::object result =
            nb::getattr(self_, name<"_cloud_execute">())(func, call_args, call_kwargs, gpu);
        nb::getattr(self.get(name<"_offload_failures">()), name<"pop">())(sig, nb::none());
        return result;
    } catch (nb::python_error& e) {
        if (support::is_interrupt(e) || watch.done()) throw;
        support::pass_program_signal(e);
        // A stop under way (the program's, or its exit's) ended the remote
        // run: no fault of the function's, and nothing to say.
        if (truthy(nb::getattr(self_, name<"_running">())))
            note_cloud_failure(module, self_, sig, label, e);
    }
    return thunk();
}

nb::object note_offload_failure(nb::handle module, nb::handle self, nb::handle sig) {
    // Read and store in one stretch under the GIL: concurrent failures of
    // one function on several threads all count.
    nb::object failures = nb::getattr(self, name<"_offload_failures">());
    nb::object count = nb::getattr(failures, name<"get">())(sig, nb::int_(0)) + nb::int_(1);
    check(PyObject_SetItem(failures.ptr(), sig.ptr(), count.ptr()));
    if (count >= global(module, name<"_OFFLOAD_FAIL_MAX">()))
        support::set_add(nb::getattr(self, name<"_offload_incompatible">()), sig);
    return nb::none();
}

// `text` as `stream` can take it: what the stream's encoding cannot encode
// replaced ("?"), as print() under errors="replace" writes it. A stream
// that declares no encoding (io.StringIO, a capture) holds text as it is;
// one whose encoding is not known here gets it as ASCII.
nb::object encodable(nb::handle stream, nb::handle text) {
    nb::object encoding = support::optional_attr(stream, name<"encoding">());
    if (!encoding.is_valid() || encoding.is_none()) return nb::borrow(text);
    if (PyUnicode_Check(encoding.ptr())) {
        nb::object fitted = support::on_exception(
            [&] {
                nb::object data = call_method(text, name<"encode">(), encoding, nb::str("replace"));
                return call_method(data, name<"decode">(), encoding);
            },
            [] { return nb::object(); });
        if (fitted.is_valid()) return fitted;
    }
    nb::object data = call_method(text, name<"encode">(), nb::str("ascii"), nb::str("replace"));
    return call_method(data, name<"decode">(), nb::str("ascii"));
}

// The offload banner on standard output. It is the monitor's, not the
// program's: it goes through in any encoding, and a stream that cannot take
// it (None, closed, one whose write raises) loses it without the program
// noticing. An exception the program's own signal handler raised meanwhile
// is the program's.
void print_banner(nb::handle module, nb::handle label) {
    support::on_exception(
        [&] {
            nb::object stream = standard_stream("stdout");
            if (stream.is_none()) return;
            nb::object text = nb::str("  \u2191 Redadara \u2192 Cloud: ") + nb::str(label) + nb::str("()");
            text = encodable(stream, text);
            nb::object print = global(module, name<"print">());
            print();
            print(text);
            print();
        },
        [](nb::python_error& e) { support::pass_program_signal(e); });
}

nb::object announce_offload(nb::handle module, nb::handle self, nb::handle func) {
    nb::object label = attr_or(func, name<"__name__">(), nb::str("func"));
    nb::getattr(global(module, name<"logger">()), "info")("Offloading %s() to cloud", label);
    if (truthy(nb::getattr(self, name<"verbose">()))) print_banner(module, label);
    return nb::none();
}

}  // namespace

nb::object methods::record_local_time(nb::handle module, nb::handle self, nb::handle,
                                      nb::handle sig, nb::handle dt, nb::handle why) {
    note_local_time(module, SelfView(self, monitor_class), sig, dt, why);
    return nb::none();
}

nb::object methods::dispatch_inner(nb::handle module, nb::handle self_, nb::handle func,
                                   nb::handle call_args, nb::handle call_kwargs, nb::handle sig,
                                   nb::handle label, nb::handle thunk, nb::handle is_method) {
    SelfView self(self_, monitor_class);
    nb::object clock = self.get(name<"_clock">());
    nb::object t0 = clock();
    nb::object fallen;
    nb::object decision = support::on_exception(
        [&] {
            return self.call<methods::ShouldOffload>(func, call_args, call_kwargs, is_method);
        },
        [&](nb::python_error& e) {
            support::pass_program_signal(e);
            fallen = thunk();
            return nb::object();
        });
    if (fallen.is_valid()) return fallen;
    if (nb::getattr(decision, name<"action">()).is(enum_member<"Action", "LOCAL">(module))) {
        // Timed from before the decision to the end of the local run.
        nb::object result = thunk();
        nb::object dt = clock() - t0;
        self.call<methods::RecordLocalTime>(func, sig, dt, nb::getattr(decision, name<"reason">()));
        return result;
    }
    return run_offloaded(module, self, func, call_args, call_kwargs, sig, label, thunk);
}

namespace {

// The clock of one timed run. While the monitor's `_clock` is the default
// `time.monotonic`, the monotonic clock is read directly and only the
// duration becomes a float, the same float the Python subtraction gives;
// any other clock is called as the Python would call it.
class Stopwatch {
public:
    explicit Stopwatch(nb::object clock) : clock_(std::move(clock)) {
        native_ = is_default_clock(clock_);
        if (native_)
            check(PyTime_Monotonic(&t0_));
        else
            start_ = clock_();
    }
    // The default clock, known to be the monitor's.
    Stopwatch() : native_(true) { check(PyTime_Monotonic(&t0_)); }

    nb::object elapsed() const {
        if (!native_) return clock_() - start_;
        return nb::float_(elapsed_seconds());
    }
    // For the default clock only.
    double elapsed_seconds() const {
        PyTime_t t1;
        check(PyTime_Monotonic(&t1));
        return PyTime_AsSecondsDouble(t1) - PyTime_AsSecondsDouble(t0_);
    }

private:
    nb::object clock_, start_;
    PyTime_t t0_ = 0;
    bool native_ = false;
};

// `_dispatch_inner` for a call site: the decision's own steps and the local
// run take the call's vector while no method can have been replaced; the
// objects a Python step would receive are made when one can.
nb::object dispatch_inner_call(nb::handle module, const SelfView& self, nb::handle func,
                               nb::handle sig, nb::handle label, CallSite& call) {
    nb::handle is_method = call.is_method() ? Py_True : Py_False;
    if (!self.nothing_replaced())
        return check(PyObject_VectorcallMethod(
            name<"_dispatch_inner">().ptr(),
            std::array<PyObject*, 8>{self.self().ptr(), func.ptr(), call.args().ptr(),
                                     call.kwargs().ptr(), sig.ptr(), label.ptr(),
                                     call.thunk().ptr(), is_method.ptr()}
                .data(),
            8 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    Stopwatch watch(self.get(name<"_clock">()));
    nb::object why, decision;
    nb::object ran = support::on_exception(
        [&] {
            if (self.nothing_replaced()) {
                nb::object key;
                why = refusal(module, self, func, sig, key);
                if (!why.is_valid())
                    decision = final_admission(module, self, func, key, call.args(),
                                               call.kwargs(), is_method);
            } else {
                decision = call_method(self.self(), name<"_should_offload">(), func, call.args(),
                                       call.kwargs(), is_method);
            }
            return nb::object();
        },
        [&](nb::python_error& e) {
            support::pass_program_signal(e);
            return call.run_local();
        });
    if (ran.is_valid()) return ran;
    if (decision.is_valid() &&
        nb::getattr(decision, name<"action">()).is(enum_member<"Action", "LOCAL">(module)))
        why = nb::getattr(decision, name<"reason">());
    if (!why.is_valid())
        return run_offloaded(module, self, func, call.args(), call.kwargs(), sig, label,
                             call.thunk());
    // Timed from before the decision to the end of the local run.
    nb::object result = call.run_local();
    nb::object dt = watch.elapsed();
    if (self.nothing_replaced())
        note_local_time(module, self, sig, dt, why);
    else
        call_method(self.self(), name<"_record_local_time">(), func, sig, dt, why);
    return result;
}

}  // namespace

nb::object dispatch_call(nb::handle monitor, nb::object unreplaced, nb::handle func, nb::handle sig,
                         nb::handle label, CallSite& call) {
    nb::handle module = method_module();
    // The C++ steps while nothing was replaced and the forward window is
    // closed (a rescan may run any code).
    if (unreplaced.is_valid()) {
        SelfView self(monitor, std::move(unreplaced), monitor_class);
        if (self.get(name<"_forward_open">()).is(Py_False)) {
            nb::object executing = self.nothing_replaced()
                                       ? executing_set(self.get(name<"_tls">()))
                                       : self.call<methods::Executing>();
            // A nested call of the same function on this thread runs directly.
            if (!enter(executing, sig)) return call.run_local();
            return while_executing(executing, sig, [&] {
                return dispatch_inner_call(module, self, func, sig, label, call);
            });
        }
    }
    PyObject* vector[] = {monitor.ptr(), func.ptr(), call.args().ptr(), call.kwargs().ptr(),
                          sig.ptr(), label.ptr(), call.thunk().ptr(), Py_True};
    nb::object kwnames;
    if (call.is_method()) kwnames = nb::make_tuple(name<"is_method">());
    return check(PyObject_VectorcallMethod(name<"_dispatch">().ptr(), vector,
                                           7 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

namespace {

// The reason the decision's first steps refuse a call with, read from what
// the reading kept without running Python code: the policy "off"; "loaded"
// without load pressure; any other policy but "always" for a function not
// strictly heavy, without load pressure. An invalid object where the
// decision has to go on (or to ask what the reading could not keep).
nb::object quick_refusal(nb::handle module, const KeptReading& reading) {
    switch (reading.policy()) {
        case PolicyKind::off:
            return reason<"POLICY_OFF">(module);
        case PolicyKind::loaded:
            if (reading.pressure() == Known::no)
                return reason<"NOT_OVERLOADED">(module);
            return nb::object();
        case PolicyKind::other:
            if (reading.strict() == Known::no && reading.pressure() == Known::no)
                return reason<"NOT_HEAVY">(module);
            return nb::object();
        case PolicyKind::always:
        case PolicyKind::unknown:
            break;
    }
    return nb::object();
}

// The monitor's view for the steps that follow the cheap ones.
SelfView monitor_view(nb::handle monitor) {
    nb::object dict = unreplaced_monitor_dict(monitor);
    if (dict.is_valid()) return SelfView(monitor, std::move(dict), monitor_class);
    return SelfView(monitor, monitor_class);
}

// `monitor._record_local_time(func, sig, dt, reason)` for a call the cheap
// refusals kept local: while the wrapper's reading is still one of that
// monitor that holds (the run may have changed either) and the run proved
// nothing (the reason is none that demotes), only its duration is stored.
void note_kept_time(nb::handle module, const KeptReading& reading, nb::handle monitor,
                    nb::handle func, nb::handle sig, double seconds, nb::handle why) {
    nb::object dt = nb::float_(seconds);
    if (reading.monitor() == monitor.ptr() && reading.still_holds() &&
        seconds < reading.min_seconds()) {
        check(PyDict_SetItem(reading.observed(), sig.ptr(), dt.ptr()));
        return;
    }
    // The run changed the monitor, or proved the function: as the full road.
    SelfView self = monitor_view(monitor);
    if (self.nothing_replaced())
        note_local_time(module, self, sig, dt, why);
    else
        call_method(monitor, name<"_record_local_time">(), func, sig, dt, why);
}

}  // namespace

nb::object dispatch_kept(const KeptReading& reading, nb::handle func, nb::handle sig,
                         CallSite& call) {
    nb::handle module = method_module();
    // Held across the run, which may take the wrapper's reading afresh.
    nb::object monitor = nb::borrow(reading.monitor());
    PyObject* kept_set = kept_executing_set(reading.tls());
    // A local refusal makes no `Decision` here, so none may be changed.
    if (!kept_set || !module_state.decision_class.is_unchanged())
        return dispatch_call(monitor, unreplaced_monitor_dict(monitor), func, sig, call.label(),
                             call);
    // Held across the run, which may replace it.
    nb::object executing = nb::borrow(kept_set);
    // A nested call of the same function on this thread runs directly.
    if (!enter(executing, sig)) return call.run_local();
    return while_executing(executing, sig, [&] {
        Stopwatch watch;
        nb::object why = quick_refusal(module, reading);
        if (!why.is_valid())
            return dispatch_inner_call(module, monitor_view(monitor), func, sig, call.label(),
                                       call);
        // Timed from before the decision to the end of the local run.
        nb::object result = call.run_local();
        note_kept_time(module, reading, monitor, func, sig, watch.elapsed_seconds(), why);
        return result;
    });
}

PyMethodDef monitor_dispatch_methods[] = {
    OSTREL_METHOD(dispatch, "_RedadaraMonitor._dispatch",
                  "func, args, kwargs, sig, name, thunk, is_method=False"),
    OSTREL_SIGNED(methods::DispatchInner),
    OSTREL_SIGNED(methods::RecordLocalTime),
    OSTREL_METHOD(note_offload_failure, "_RedadaraMonitor._note_offload_failure", "sig"),
    OSTREL_METHOD(announce_offload, "_RedadaraMonitor._announce_offload", "func"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

// The admission decision: whether one call of a wrapped function may leave
// the process. Cheap tests come first; the safety chain runs last.

#include "analysis/verdict_cache.hpp"
#include "decision/admission.hpp"
#include "decision/hot_loop.hpp"
#include "decision/watchers.hpp"
#include "load/pressure.hpp"
#include "core/monitor.hpp"
#include "core/records.hpp"
#include "interception/sig_key.hpp"
#include "methods.hpp"
#include "parts.hpp"
#include "prelude.hpp"

namespace ostrel::redadara {

using support::SelfView;

nb::object refusal(nb::handle module, const SelfView& self, nb::handle func, nb::handle known_sig,
                   nb::object& sig) {
    // Read afresh at each comparison, unless it is a plain string, whose
    // comparisons run no code that could change it.
    nb::object policy = self.get(name<"policy">());
    bool plain_policy = PyUnicode_CheckExact(policy.ptr());
    auto policy_is = [&](nb::handle value) {
        return (plain_policy ? policy : self.get(name<"policy">())).equal(value);
    };
    // A verdict already cached for this key, read directly while the
    // verdict methods are the class's own; else the method.
    auto heavy = [&]<class Verdict>(bool strict, Verdict) {
        if (self.nothing_replaced() && sig.ptr() == known_sig.ptr())
            if (nb::object known = known_verdict(self, sig, strict); known.is_valid())
                return truthy(known);
        return truthy(self.call<Verdict>(func));
    };
    auto strictly_heavy = [&] { return heavy(true, methods::PredictHeavy()); };
    auto relaxed_heavy = [&] { return heavy(false, methods::RelaxedHeavy()); };
    auto under_pressure = [&] {
        return self.nothing_replaced()
                   ? load_pressure(self.get(name<"_load_gate">()))
                   : truthy(self.call<methods::UnderPressure>());
    };

    if (policy_is(name<"off">())) return reason<"POLICY_OFF">(module);
    sig = known_sig.is_valid() ? sig_key(module, func, known_sig) : sig_key(module, func);
    bool relaxed_only = false;
    if (policy_is(name<"always">())) {
        // no heaviness and no load test
    } else if (policy_is(name<"loaded">())) {
        if (!under_pressure()) return reason<"NOT_OVERLOADED">(module);
        bool strict = strictly_heavy();
        if (!strict && !relaxed_heavy()) return reason<"NOT_HEAVY">(module);
        relaxed_only = !strict;
    } else if (!strictly_heavy()) {
        if (!under_pressure() || !relaxed_heavy()) return reason<"NOT_HEAVY">(module);
        relaxed_only = true;
    }
    if (contains(self.get(name<"_demoted">()), sig)) return reason<"DEMOTED">(module);
    if (relaxed_only && !contains(self.get(name<"_benefit_ok">()), sig))
        return reason<"UNPROVEN">(module);
    if (contains(self.get(name<"_offload_incompatible">()), sig))
        return reason<"INCOMPATIBLE">(module);
    // What a remote run of it proved: it changed what cannot come back.
    if (nb::object proven = support::dict_entry(self.get(name<"_remote_verdicts">()), sig);
        proven.is_valid())
        return proven;
    return nb::object();
}

// A tracer's, profiler's or debugger's record of the call is an effect a
// remote run cannot have here: said once per monitor.
void note_watcher(nb::handle module, const SelfView& self, nb::handle watcher) {
    if (truthy(self.get(name<"_watcher_noted">()))) return;
    self.set(name<"_watcher_noted">(), Py_True);
    nb::getattr(global(module, name<"logger">()), name<"info">())(
        "redadara: %s watches the program — calls run locally while one does", watcher);
}

nb::object final_admission(nb::handle module, const SelfView& self, nb::handle func,
                           nb::handle sig, nb::handle call_args, nb::handle call_kwargs,
                           nb::handle is_method) {
    if (truthy(call_method(self.self(), name<"_in_cooldown">())))
        return local_decision(module, reason<"COOLDOWN">(module));
    if (loop_hot(module, self, sig)) return local_decision(module, reason<"LOOP_HOT">(module));
    if (nb::object watcher = call_watcher(module); watcher.is_valid()) {
        note_watcher(module, self, watcher);
        return local_decision(module, reason<"SIDE_EFFECT">(module));
    }
    return nb::getattr(self.self(), name<"_offload_safety">())(func, call_args, call_kwargs,
                                                               is_method);
}

nb::object methods::should_offload(nb::handle module, nb::handle self_, nb::handle func,
                                  nb::handle call_args, nb::handle call_kwargs,
                                  nb::handle is_method) {
    SelfView self(self_, monitor_class);
    nb::object sig;
    nb::object why = refusal(module, self, func, nb::handle(), sig);
    if (why.is_valid()) return local_decision(module, why);
    return final_admission(module, self, func, sig, call_args, call_kwargs, is_method);
}

PyMethodDef monitor_admission_methods[] = {
    OSTREL_SIGNED(methods::ShouldOffload),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

// The admission decision: whether one call of a wrapped function may leave
// the process. Cheap tests come first; the safety chain runs last.

#include "prelude.hpp"
#include "methods.hpp"
#include "support/self_methods.hpp"
#include "core/records.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

// Records this call's time and tells whether the function is called in a hot
// loop. The list is updated in one stretch under the GIL, so concurrent calls
// of one function never lose a time or prune past each other.
bool loop_hot(nb::handle module, nb::handle self, nb::handle sig) {
    nb::object now = nb::getattr(self, name<"_clock">())();
    nb::object recents = nb::getattr(nb::getattr(self, "_recent_calls"), name<"setdefault">())(sig, nb::list());
    call_method(recents, name<"append">(), now);
    nb::object cutoff = now - global(module, name<"_LOOP_HOT_WINDOW">());
    while (truthy(recents) && recents[0] < cutoff) nb::del(recents[0]);
    return nb::int_(support::length(recents)) > global(module, name<"_LOOP_HOT_MAX">());
}


}  // namespace

PyObject* methods::should_offload(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    static constexpr Params<5> params{
        "_RedadaraMonitor._should_offload", {"self", "func", "args", "kwargs", "is_method"}, 5, 4};
    return call_with(params, args, nargs, kwnames, [&](nb::handle self, nb::handle func,
                                                       nb::handle call_args, nb::handle call_kwargs,
                                                       PyObject* is_method) {
        auto refuse = [&](const char* why) { return local_decision(module, reason(module, why)); };
        auto policy_is = [&](const char* value) {
            return nb::getattr(self, name<"policy">()).equal(nb::str(value));
        };
        auto ask = [&](nb::handle method) { return truthy(call_method(self, method, func)); };
        auto under_pressure = [&] { return truthy(call_method(self, name<"_under_pressure">())); };

        if (policy_is("off")) return refuse("POLICY_OFF");
        nb::object sig = global(module, name<"_sig_key">())(func);
        bool relaxed_only = false;
        if (policy_is("always")) {
            // no heaviness and no load test
        } else if (policy_is("loaded")) {
            if (!under_pressure()) return refuse("NOT_OVERLOADED");
            bool strict = ask(name<"_predict_heavy">());
            if (!strict && !ask(name<"_relaxed_heavy">())) return refuse("NOT_HEAVY");
            relaxed_only = !strict;
        } else if (!ask(name<"_predict_heavy">())) {
            if (!under_pressure() || !ask(name<"_relaxed_heavy">())) return refuse("NOT_HEAVY");
            relaxed_only = true;
        }
        if (contains(nb::getattr(self, name<"_demoted">()), sig)) return refuse("DEMOTED");
        if (relaxed_only && !contains(nb::getattr(self, name<"_benefit_ok">()), sig)) return refuse("UNPROVEN");
        if (contains(nb::getattr(self, name<"_offload_incompatible">()), sig)) return refuse("INCOMPATIBLE");
        if (truthy(call_method(self, name<"_in_cooldown">()))) return refuse("COOLDOWN");
        if (loop_hot(module, self, sig)) return refuse("LOOP_HOT");
        return nb::getattr(self, name<"_offload_safety">())(func, call_args, call_kwargs,
                                                    nb::handle(is_method ? is_method : Py_False));
    });
}

PyMethodDef monitor_admission_methods[] = {
    OSTREL_SELF_METHOD(methods::should_offload, "_should_offload", ", func, args, kwargs, is_method=False"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

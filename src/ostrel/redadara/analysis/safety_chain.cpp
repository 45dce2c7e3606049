// The offload safety chain: whether one admitted call may run on the remote
// service at all. Checks run cheapest first and the first that refuses
// decides the reason; only a call that passes all of them is offloaded. The
// chain catches nothing: a check that raises leaves the decision to the
// dispatcher, which then runs the call locally.

#include "analysis/token_scan.hpp"
#include "core/monitor.hpp"
#include "core/records.hpp"
#include "interception/sig_key.hpp"
#include "methods.hpp"
#include "parts.hpp"
#include "remote/writeback/shared_memory.hpp"
#include "prelude.hpp"
#include "support/module_attr.hpp"
#include "support/numbers.hpp"

namespace ostrel::redadara {

namespace {

using support::SelfView;

// Whether `inspect.<predicate>(func)` holds for the predicate named
// `predicate`, which is the `index`th original. For a plain function that
// carries neither a partial-method nor a coroutine marker, the originals
// only test one flag of its code, which is read here directly.
bool predicate_holds(nb::handle inspect, nb::handle predicate, int index, nb::handle func) {
    static constexpr int kFlags[3] = {CO_GENERATOR, CO_COROUTINE, CO_ASYNC_GENERATOR};
    nb::object test = support::attr(inspect, predicate);
    PyObject* f = func.ptr();
    if (test.ptr() == module_state.original_predicates[index] && Py_IS_TYPE(f, &PyFunction_Type)) {
        PyObject* attributes = reinterpret_cast<PyFunctionObject*>(f)->func_dict;
        bool unmarked = !attributes;
        if (!unmarked) {
            int marked = PyDict_Contains(attributes, name<"__partialmethod__">().ptr());
            if (!marked) marked = PyDict_Contains(attributes, name<"_is_coroutine_marker">().ptr());
            check(marked);
            unmarked = !marked;
        }
        if (unmarked) {
            auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f));
            return (code->co_flags & kFlags[index]) != 0;
        }
    }
    return truthy(test(func));
}

// module.<name>(args...) through the module global.
template <support::Literal Name, class... Args>
bool global_test(nb::handle module, Args... args) {
    return truthy(global(module, name<Name>())(args...));
}

nb::object offload_safety(nb::handle module, nb::handle self_, nb::handle func,
                          nb::handle call_args, nb::handle call_kwargs, nb::handle is_method) {
    SelfView self(self_, monitor_class);
    auto refuse = [&](nb::object why) { return local_decision(module, why); };

    nb::object inspect = global(module, name<"inspect">());
    if (predicate_holds(inspect, name<"isgeneratorfunction">(), 0, func) ||
        predicate_holds(inspect, name<"iscoroutinefunction">(), 1, func) ||
        predicate_holds(inspect, name<"isasyncgenfunction">(), 2, func))
        return refuse(reason<"GENERATOR">(module));

    nb::object src = self.call<methods::GetSrc>(func);
    if (!truthy(src)) return refuse(reason<"INCOMPATIBLE">(module));
    if (tokens_hit<"_LOCAL_READ_TOKENS">(module, src)) return refuse(reason<"LOCAL_IO">(module));
    if (tokens_hit<"_SIDE_EFFECT_TOKENS">(module, src))
        return refuse(reason<"SIDE_EFFECT">(module));
    if (truthy(self.call<methods::SelfMutatesGate>(func)))
        return refuse(reason<"SELF_MUTATION">(module));
    if (global_test<"_has_live_cuda_tensor">(module, call_args, call_kwargs) ||
        global_test<"_closure_has_live_cuda">(module, func))
        return refuse(reason<"LIVE_CUDA">(module));
    if (truthy(self.call<methods::TransitiveEffect>(func)))
        return refuse(reason<"SIDE_EFFECT">(module));
    nb::object transfer_ok = nb::getattr(self_, name<"_state_transfer_ok">());
    if (!truthy(transfer_ok(call_args, call_kwargs, is_method)) ||
        arguments_share_reached_memory(module, func, call_args, call_kwargs))
        return refuse(reason<"UNSYNCABLE_MUTATION">(module));
    nb::object size =
        self.call<methods::CheapSize>(call_args, call_kwargs);
    if (support::greater(size, self.get(name<"max_payload_bytes">())))
        return refuse(reason<"TOO_LARGE">(module));
    nb::object unpicklable = self.call<methods::FastUnpicklable>(func, call_args, call_kwargs);
    if (unpicklable.equal(name<"closure">())) {
        // Its closure never pickles: no later call of it is tried again.
        support::set_add(self.get(name<"_offload_incompatible">()), sig_key(module, func));
        return refuse(reason<"UNPICKLABLE">(module));
    }
    if (unpicklable.equal(name<"arg">())) return refuse(reason<"UNPICKLABLE">(module));
    if (!truthy(self.call<methods::Picklable>(call_args, call_kwargs)))
        return refuse(reason<"UNPICKLABLE">(module));
    return global(module, name<"_OFFLOAD">());
}

}  // namespace

void capture_inspect_predicates(nb::handle inspect) {
    nb::object inspect_file = attr_or(inspect, name<"__file__">(), Py_None);
    const char* names[] = {"isgeneratorfunction", "iscoroutinefunction", "isasyncgenfunction"};
    for (int i = 0; i < 3; ++i) {
        nb::object predicate = nb::getattr(inspect, names[i]);
        // Only inspect's own function: one a program put there earlier is
        // always asked.
        nb::object code = attr_or(predicate, name<"__code__">(), Py_None);
        if (!code.is_none() && !inspect_file.is_none() &&
            nb::getattr(code, "co_filename").equal(inspect_file))
            module_state.original_predicates[i] = predicate.release().ptr();
    }
}

PyMethodDef monitor_safety_methods[] = {
    OSTREL_METHOD(offload_safety, "_RedadaraMonitor._offload_safety",
                  "func, args, kwargs, is_method=False"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

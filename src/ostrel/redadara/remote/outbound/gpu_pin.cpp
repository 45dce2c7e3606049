// The GPU request of one offloaded call: a GPU is asked for when the
// machine's GPUs are under pressure, when the function's source names GPU
// use, or when an argument is a torch module. Type and count come from the
// environment at each call, so a change takes effect at the next call.

#include "prelude.hpp"
#include "core/records.hpp"
#include "analysis/token_scan.hpp"
#include "analysis/verdict_cache.hpp"
#include "parts.hpp"
#include "interception/sig_key.hpp"

namespace ostrel::redadara {

namespace {

// {"gpu": type, "gpu_count": count} from the environment, or {} when the
// type says no GPU.
nb::object pin_from_environment(nb::handle module) {
    nb::object environ = nb::getattr(global(module, name<"os">()), name<"environ">());
    nb::object gpu_type = call_method(
        nb::getattr(environ, name<"get">())("OSTREL_REDADARA_GPU", "A100"), name<"strip">());
    nb::dict pin;
    if (!truthy(gpu_type)) return pin;
    nb::object lowered = call_method(gpu_type, name<"lower">());
    for (const char* none : {"none", "cpu", "0"})
        if (lowered.equal(nb::str(none))) return pin;
    // int() truncates toward zero; a negative count is passed on as it is.
    nb::object count = support::to_int(
        global(module, name<"_env_float">())("OSTREL_REDADARA_GPU_COUNT", 1.0));
    if (count.equal(nb::int_(0))) count = nb::int_(1);
    pin["gpu"] = gpu_type;
    pin["gpu_count"] = count;
    return pin;
}

nb::object gpu_pin(nb::handle module, nb::handle self, nb::handle func, nb::handle gpu_pressure,
                   nb::handle call_args, nb::handle call_kwargs) {
    nb::object keywords = nb::borrow(call_kwargs);
    if (!truthy(keywords)) keywords = nb::dict();
    bool wanted = truthy(gpu_pressure) ||
                  truthy(call_method(self, name<"_needs_gpu">(), func)) ||
                  truthy(nb::getattr(self, name<"_args_need_gpu">())(call_args, keywords));
    if (!wanted) return nb::object(nb::dict());
    return pin_from_environment(module);
}

nb::object needs_gpu(nb::handle module, nb::handle self, nb::handle func) {
    nb::object key = sig_key(module, func);
    return cached_in(nb::getattr(self, name<"_gpu_cache">()), key, [&] {
        nb::object src = call_method(self, name<"_get_src">(), func);
        // Comments and strings count: the whole source text is scanned.
        return nb::object(nb::bool_(tokens_hit<"_GPU_SRC_TOKENS">(module, src)));
    });
}

nb::object args_need_gpu(nb::handle module, nb::handle, nb::handle call_args,
                         nb::handle call_kwargs) {
    nb::object torch = torch_module(module);
    if (torch.is_none()) return nb::object(nb::bool_(false));
    nb::object candidates = check(PySequence_List(call_args.ptr()));
    nb::object values = check(PySequence_List(call_method(call_kwargs, name<"values">()).ptr()));
    candidates = candidates + values;
    // Only arguments given directly count; a failing test skips the argument.
    for (nb::handle obj : candidates) {
        bool module_arg = false;
        support::ignoring_exceptions([&] {
            nb::object cls = nb::getattr(nb::getattr(torch, name<"nn">()), name<"Module">());
            module_arg = instance_of(obj, cls);
        });
        if (module_arg) return nb::object(nb::bool_(true));
    }
    return nb::object(nb::bool_(false));
}

}  // namespace

PyMethodDef monitor_gpu_methods[] = {
    OSTREL_METHOD(gpu_pin, "_RedadaraMonitor._gpu_pin",
                  "func, gpu_pressure=False, args=(), kwargs=None"),
    OSTREL_METHOD(needs_gpu, "_RedadaraMonitor._needs_gpu", "func"),
    OSTREL_METHOD(args_need_gpu, "_RedadaraMonitor._args_need_gpu", "args, kwargs"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

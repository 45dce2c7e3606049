// Live CUDA data detection: a call stays local when its arguments, or the
// nonlocal and global values its function refers to, hold a CUDA tensor or a
// torch module with a parameter or buffer on a GPU. torch is never imported:
// when the program has not loaded it nothing can be CUDA data. Nothing is
// cached, so a tensor that moved is judged by where it is now.

#include "analysis/call_values.hpp"
#include "core/records.hpp"
#include "parts.hpp"
#include "prelude.hpp"
#include "support/module_attr.hpp"

namespace ostrel::redadara {

namespace {

using support::attr;

// Runs `rule`, taking an `Exception` as a negative answer.
template <class Rule>
bool or_false(Rule&& rule) {
    return support::on_exception(rule, [] { return false; });
}

bool is_cuda(nb::handle tensor) { return truthy(nb::getattr(tensor, name<"is_cuda">())); }

bool is_tensor(nb::handle torch, nb::handle o) { return instance_of(o, attr(torch, name<"Tensor">())); }

// The module rule: some parameter, else some buffer, on a GPU.
bool module_rule(nb::handle torch, nb::handle o) {
    if (!instance_of(o, attr(attr(torch, name<"nn">()), name<"Module">()))) return false;
    for (nb::handle tensors : {name<"parameters">(), name<"buffers">()})
        for (nb::handle tensor : call_method(o, tensors))
            if (is_cuda(tensor)) return true;
    return false;
}

// One guard over both rules: an error in the tensor rule skips the module rule.
bool object_test(nb::handle torch, nb::handle o) {
    return or_false([&] { return is_tensor(torch, o) ? is_cuda(o) : module_rule(torch, o); });
}

// A guard per rule: an error in the tensor rule leaves the module rule to decide.
bool argument_test(nb::handle torch, nb::handle o) {
    return or_false([&] { return is_tensor(torch, o) && is_cuda(o); }) ||
           or_false([&] { return module_rule(torch, o); });
}

// The object itself, else the leading items of a container one level down.
template <class Test>
bool holds_live_cuda(nb::handle module, nb::handle obj, Test&& test) {
    if (test(obj)) return true;
    Container kind = container_kind(obj);
    if (kind == Container::none) return false;
    nb::object items = sample_of(obj, kind, global(module, name<"_CONTAINER_SCAN_CAP">())).items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
        if (test(nb::borrow(PyList_GET_ITEM(items.ptr(), i)))) return true;
    return false;
}

nb::object obj_has_live_cuda(nb::handle module, nb::handle o);
using ObjHasLiveCuda = support::Signed<"_obj_has_live_cuda", "o", obj_has_live_cuda>;

// `_obj_has_live_cuda(o)` through the module global, at each object.
bool obj_test_global(nb::handle module, nb::handle o) {
    support::GlobalFunction<ObjHasLiveCuda> test(module);
    if (!test.own()) return truthy(test(o));
    nb::object torch = torch_module(module);
    return !torch.is_none() && object_test(torch, o);
}

nb::object obj_has_live_cuda(nb::handle module, nb::handle o) {
    nb::object torch = torch_module(module);
    return nb::bool_(!torch.is_none() && object_test(torch, o));
}

nb::object has_live_cuda_tensor(nb::handle module, nb::handle call_args, nb::handle call_kwargs) {
    nb::object torch = torch_module(module);
    if (torch.is_none()) return nb::object(nb::bool_(false));
    auto test = [&](nb::handle o) { return argument_test(torch, o); };
    return nb::object(nb::bool_(any_call_value(call_args, call_kwargs, [&](nb::handle value) {
        return holds_live_cuda(module, value, test);
    })));
}

nb::object closure_has_live_cuda(nb::handle module, nb::handle func) {
    nb::object no = nb::bool_(false);
    if (torch_module(module).is_none()) return no;
    nb::object found;
    try {
        found = call(attr(global(module, name<"inspect">()), name<"getclosurevars">()), func);
    } catch (nb::python_error& e) {
        // Not a plain function, or an empty closure cell.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return no;
        throw;
    }
    auto test = [&](nb::handle o) { return obj_test_global(module, o); };
    for (nb::handle names : {name<"nonlocals">(), name<"globals">()}) {
        nb::object mapping = nb::getattr(found, names);
        nb::object values = items_of(mapping, Container::mapping);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i)
            if (holds_live_cuda(module, nb::borrow(PyList_GET_ITEM(values.ptr(), i)), test))
                return nb::object(nb::bool_(true));
    }
    return no;
}

}  // namespace

PyMethodDef live_cuda_functions[] = {
    OSTREL_DEF(has_live_cuda_tensor, "_has_live_cuda_tensor", "args, kwargs"),
    OSTREL_DEF(closure_has_live_cuda, "_closure_has_live_cuda", "func"),
    OSTREL_SIGNED(ObjHasLiveCuda),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

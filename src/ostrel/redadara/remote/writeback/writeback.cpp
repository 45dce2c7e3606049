// The checks an offloaded call's arguments pass before it leaves (their
// state can be carried back, they share no memory), and the write-back of
// how the call left them (writeback_plan.cpp).

#include "prelude.hpp"
#include "parts.hpp"
#include "remote/writeback/shared_memory.hpp"
#include "remote/writeback/state.hpp"
#include "remote/writeback/writeback_plan.hpp"

namespace ostrel::redadara {

namespace {

bool equals(nb::handle value, nb::handle interned) {
    return value.is(interned) || nb::borrow(value).equal(interned);
}

// Each positional argument, then each keyword value, until `test` holds.
template <class Test>
bool any_argument(nb::handle args, nb::handle kwargs, Test&& test) {
    for (nb::handle obj : args)
        if (test(obj)) return true;
    for (nb::handle obj : call_method(kwargs, name<"values">()))
        if (test(obj)) return true;
    return false;
}

nb::object state_transfer_ok(nb::handle module, nb::handle, nb::handle call_args,
                             nb::handle call_kwargs, nb::handle is_method) {
    nb::object items = check(PySequence_List(call_args.ptr()));
    // A method's instance is judged whole, by its attributes too.
    if (truthy(is_method) && PyList_GET_SIZE(items.ptr())) {
        if (!state::fully_syncable(module, PyList_GET_ITEM(items.ptr(), 0)))
            return nb::object(nb::bool_(false));
        check(PySequence_DelItem(items.ptr(), 0));
    }
    bool refused = any_argument(items, call_kwargs, [&](nb::handle obj) {
        return equals(state::arg_state_class(module, obj), name<"unsyncable">());
    });
    return nb::object(nb::bool_(!refused && !arguments_share_memory(module, call_args, call_kwargs)));
}

nb::object needs_writeback(nb::handle module, nb::handle, nb::handle call_args,
                           nb::handle call_kwargs) {
    bool needed = any_argument(call_args, call_kwargs, [&](nb::handle obj) {
        return equals(state::arg_state_class(module, obj), name<"sync">()) ||
               truthy(state::object_attr_syncs(module, obj));
    });
    return nb::object(nb::bool_(needed));
}

nb::object apply_writeback(nb::handle module, nb::handle, nb::handle call_args,
                           nb::handle call_kwargs, nb::handle post_args, nb::handle post_kwargs,
                           nb::handle refs) {
    write_back_arguments(module, call_args, call_kwargs, post_args, post_kwargs, refs);
    return nb::none();
}

}  // namespace

PyMethodDef monitor_writeback_methods[] = {
    OSTREL_METHOD(state_transfer_ok, "_RedadaraMonitor._state_transfer_ok",
                  "args, kwargs, is_method=False"),
    OSTREL_METHOD(needs_writeback, "_RedadaraMonitor._needs_writeback", "args, kwargs"),
    OSTREL_METHOD(apply_writeback, "_RedadaraMonitor._apply_writeback",
                  "args, kwargs, post_args, post_kwargs, refs=None"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

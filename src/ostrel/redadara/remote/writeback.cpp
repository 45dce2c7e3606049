// Write-back of mutated arguments. The remote side of a capture-form run
// sends back the argument objects as they stand after the call; their state
// is copied into the caller's own objects in place, so every reference the
// caller holds sees the remote mutations. Each object written is
// deep-copied first, and when a write fails every object already written
// (and the one that failed part-way) is restored from its copy, so the
// function can run again locally on exactly the arguments it was given.

#include <vector>

#include "prelude.hpp"
#include "core/records.hpp"
#include "parts.hpp"
#include "remote/shared_memory.hpp"
#include "remote/state.hpp"
#include "support/unpack.hpp"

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

// One write of the plan: `fn(local, remote)` makes `local` take over the
// state of `remote`.
struct Entry {
    nb::object local, remote, fn;
};

class Plan {
public:
    explicit Plan(nb::handle module) : module_(module) {}

    // The object itself when it has a sync function, then each of its
    // attributes that has one and that the remote object also holds; an
    // array or bytearray the call left unchanged is not written.
    void add(nb::handle local, nb::handle remote) {
        if (left_unchanged(local, remote)) return;
        nb::object fn = state::roundtrippable(module_, local);
        if (!fn.is_none()) entries_.push_back({nb::borrow(local), nb::borrow(remote), fn});
        nb::object attr_syncs = state::object_attr_syncs(module_, local);
        if (!truthy(attr_syncs)) return;
        nb::object remote_namespace = state::instance_dict(remote);
        if (!remote_namespace.is_valid()) return;
        for (nb::handle item : call_method(attr_syncs, name<"items">())) {
            auto [key, attr_fn] = support::unpack<2>(item);
            if (!contains(remote_namespace, key)) continue;
            nb::object value = nb::getattr(local, key), remote_value = item_of(remote_namespace, key);
            if (left_unchanged(value, remote_value)) continue;
            entries_.push_back({value, remote_value, attr_fn});
        }
    }

    void add_call(nb::handle args, nb::handle kwargs, nb::handle post_args, nb::handle post_kwargs) {
        state::for_each_argument_pair(args, kwargs, post_args, post_kwargs,
                                      [&](nb::handle local, nb::handle remote) { add(local, remote); });
    }

    // Applies every entry in order; after a failure restores what was
    // written and raises the failure again, unchanged.
    void apply() {
        std::vector<nb::object> snapshots = take_snapshots();
        std::size_t done = 0;
        support::on_exception(
            [&] {
                for (; done < entries_.size(); ++done) {
                    const Entry& entry = entries_[done];
                    entry.fn(entry.local, entry.remote);
                }
            },
            [&](nb::python_error& e) {
                if (may_have_written(e)) restore(entries_[done], snapshots[done]);
                while (done-- > 0) restore(entries_[done], snapshots[done]);
                throw;
            });
    }

private:
    // The capture shims send None in place of an array or a bytearray whose
    // bytes the call did not change; no argument of those kinds is None.
    bool left_unchanged(nb::handle local, nb::handle remote) const {
        if (!remote.is_none()) return false;
        if (PyByteArray_Check(local.ptr())) return true;
        nb::object numpy = numpy_module(module_);
        return !numpy.is_none() && instance_of(local, nb::getattr(numpy, name<"ndarray">()));
    }

    // container[key]
    static nb::object item_of(nb::handle container, nb::handle key) {
        return check(PyObject_GetItem(container.ptr(), key.ptr()));
    }

    // A deep copy of every local object, each on its own, before anything
    // is written; `_UNSET` for an object that cannot be copied.
    std::vector<nb::object> take_snapshots() {
        std::vector<nb::object> snapshots;
        if (entries_.empty()) return snapshots;
        nb::object deepcopy = nb::getattr(nb::module_::import_("copy"), name<"deepcopy">());
        nb::object unset = global(module_, name<"_UNSET">());
        for (const Entry& entry : entries_) {
            nb::object snapshot = unset;
            support::ignoring_exceptions([&] { snapshot = deepcopy(entry.local); });
            snapshots.push_back(snapshot);
        }
        return snapshots;
    }

    // A sync function refuses with a cause-less _StateSyncError before it
    // writes; anything else may have left the object half-written.
    bool may_have_written(const nb::python_error& e) const {
        if (!e.matches(global(module_, name<"_StateSyncError">()))) return true;
        nb::object cause = nb::steal(PyException_GetCause(e.value().ptr()));
        return cause.is_valid() && !cause.is_none();
    }

    // The entry's own sync function, with its snapshot as the source; a
    // restore that fails is passed over.
    void restore(const Entry& entry, nb::handle snapshot) {
        if (snapshot.is(global(module_, name<"_UNSET">()))) return;
        support::ignoring_exceptions([&] { entry.fn(entry.local, snapshot); });
    }

    nb::handle module_;
    std::vector<Entry> entries_;
};

nb::object apply_writeback(nb::handle module, nb::handle, nb::handle call_args,
                           nb::handle call_kwargs, nb::handle post_args, nb::handle post_kwargs) {
    Plan plan(module);
    plan.add_call(call_args, call_kwargs, post_args, post_kwargs);
    plan.apply();
    return nb::none();
}

}  // namespace

PyMethodDef monitor_writeback_methods[] = {
    OSTREL_METHOD(state_transfer_ok, "_RedadaraMonitor._state_transfer_ok",
                  "args, kwargs, is_method=False"),
    OSTREL_METHOD(needs_writeback, "_RedadaraMonitor._needs_writeback", "args, kwargs"),
    OSTREL_METHOD(apply_writeback, "_RedadaraMonitor._apply_writeback",
                  "args, kwargs, post_args, post_kwargs"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

// Write-back of mutated arguments. The remote run sends back how each
// argument ended (remote_run.py): objects changed in place are copied into
// the caller's own objects in place, so every reference the caller holds
// sees the remote mutations, and an instance's attributes are bound again
// as the call bound them. Each object written is deep-copied first; when a
// write fails, or an object written does not then hold what the worker's
// held (by the same digest), everything written is restored from its copy,
// so the function can run again locally on exactly the arguments it was
// given. An object another thread changed while the call was away (its
// digest is no longer the one the worker took when the run began) is not
// written over: nothing is written, and the call runs again locally on the
// arguments as they now are. Write-backs run one at a time.

#include "remote/writeback/writeback_plan.hpp"

#include <cxxabi.h>

#include <utility>
#include <vector>

#include "prelude.hpp"
#include "core/records.hpp"
#include "parts.hpp"
#include "remote/run/remote_run.hpp"
#include "remote/writeback/held_objects.hpp"
#include "remote/writeback/instance_slots.hpp"
#include "remote/writeback/state.hpp"
#include "support/py_lock.hpp"
#include "support/unpack.hpp"

namespace ostrel::redadara {

namespace {

[[noreturn]] void refuse_effects(nb::handle module, nb::handle what) {
    raise_effects(module, reason<"UNSYNCABLE_MUTATION">(module), what);
}

[[noreturn]] void changed_meanwhile(nb::handle module, nb::handle key) {
    support::raise_instance(global(module, name<"_ChangedMeanwhileError">())(argument_label(key)));
}

// One write of the plan: `fn(local, remote)` makes `local` take over the
// state of `remote`; `key` names the argument it belongs to. `resize`: an
// array that the call resized in place (see Plan::resizable), which takes
// the shape of what it takes over first.
struct Entry {
    nb::object local, remote, fn, key;
    bool resize = false;
};

// One attribute of an instance argument bound to another object, or
// deleted (`value` invalid); `before` is what it held (invalid: nothing).
struct Rebinding {
    nb::object owner, attribute, value, before, key;
};

// One object the write-back reaches and the digest it must have (after it,
// or before it).
struct Check {
    nb::object object, digest, key;
};

class Plan {
public:
    // `viewed`: the ids of the call's arrays that the reply showed views of.
    Plan(nb::handle module, nb::handle viewed) : module_(module), viewed_(viewed) {}

    // The arguments' entries of a reply (remote_run.py): each changed
    // argument written back whole or attribute by attribute.
    void add_call(nb::handle args, nb::handle kwargs, nb::handle post_args, nb::handle post_kwargs) {
        Py_ssize_t i = 0;
        nb::object entries = check(PySequence_List(post_args.ptr()));
        for (nb::handle local : args) {
            if (i >= PyList_GET_SIZE(entries.ptr())) break;
            add_entry(nb::int_(i), local, PyList_GET_ITEM(entries.ptr(), i));
            ++i;
        }
        for (nb::handle key : kwargs)
            if (contains(post_kwargs, key))
                add_entry(key, check(PyObject_GetItem(kwargs.ptr(), key.ptr())),
                          check(PyObject_GetItem(post_kwargs.ptr(), key.ptr())));
    }

    bool empty() const { return entries_.empty() && rebindings_.empty() && checks_.empty(); }

    // Applies every write in order, once every object to be written is
    // found as the call found it; after a failure of any kind (an
    // interrupt included) restores what was written and raises it again.
    void apply(nb::handle refs, nb::handle digests) {
        take_snapshots();
        verify_unchanged(refs, digests);
        bool resized = false;  // the entry being written was resized first
        // After a Python error only what may have been written is undone.
        undone_on_failure([&] {
            for (; done_ < entries_.size(); ++done_) {
                const Entry& entry = entries_[done_];
                // Changed since its copy was taken (and so since the test of
                // its digest), not by this write-back: another thread's; the
                // writes so far are undone.
                if (!written_before(done_) &&
                    !holds_same(entry.local.ptr(), snapshots_[done_].ptr()))
                    changed_meanwhile(module_, entry.key);
                resized = entry.resize && reshaped(entry.local, entry.remote);
                entry.fn(entry.local, entry.remote);
                resized = false;
            }
            for (; rebound_ < rebindings_.size(); ++rebound_) {
                const Rebinding& r = rebindings_[rebound_];
                nb::object now = instance_attribute(r.owner, r.attribute);
                if (!rebound_before(rebound_) &&
                    !(now.is_valid() ? now.is(r.before) : !r.before.is_valid()))
                    changed_meanwhile(module_, r.key);
                if (r.value.is_valid())
                    nb::setattr(r.owner, r.attribute, r.value);
                else
                    nb::delattr(r.owner, r.attribute);
            }
        }, [&](const nb::python_error* e) { return !e || resized || may_have_written(*e); });
    }

    // Each object written must now hold what the worker's held after the
    // run, by the same digest; else everything is restored. The checks share
    // one digester: an object checked on its own and again as another's
    // member (an instance's array) is hashed once. An argument of which
    // something written no longer holds what was written was changed by
    // another thread since: that change came after the call's, and stays.
    void verify(nb::handle refs, nb::handle digests) {
        nb::object digest = nb::getattr(remote_run(), "ref_digest");
        call_method(digests, name<"fresh">());
        for (const Check& c : checks_) {
            bool same = false;
            undone_on_failure(
                [&] {
                    same = digest(c.object, refs, digests).equal(c.digest) ||
                           changed_since_written(c.key);
                },
                [](const nb::python_error*) { return false; });
            if (same) continue;
            rollback(false);
            raise_deferred_interrupt();
            refuse_effects(module_, argument_label(c.key) + nb::str(" after its write-back"));
        }
    }

private:
    void add_entry(nb::handle key, nb::handle local, nb::handle entry) {
        if (entry.is_none()) return;
        nb::object kind = nb::borrow(entry)[0];
        if (kind.equal(nb::str("whole"))) {
            add_whole(key, local, held_value(nb::borrow(entry)[1]), nb::borrow(entry)[2]);
            unchanged_.push_back({nb::borrow(local), before_digest(entry, 3), nb::borrow(key)});
        } else {
            add_attributes(key, local, nb::borrow(entry)[1], nb::borrow(entry)[2],
                           nb::borrow(entry)[3]);
            unchanged_.push_back({nb::borrow(local), before_digest(entry, 4), nb::borrow(key)});
        }
    }

    // Whether an earlier entry wrote the same object (passed twice).
    bool written_before(std::size_t at) const {
        for (std::size_t i = 0; i < at; ++i)
            if (entries_[i].local.is(entries_[at].local)) return true;
        return false;
    }

    // Whether an earlier rebinding bound the same attribute of the same object.
    bool rebound_before(std::size_t at) const {
        const Rebinding& r = rebindings_[at];
        for (std::size_t i = 0; i < at; ++i)
            if (rebindings_[i].owner.is(r.owner) && rebindings_[i].attribute.equal(r.attribute))
                return true;
        return false;
    }

    // Whether something written for the argument `key` was changed since:
    // a container that no longer holds what was written into it, an
    // attribute no longer bound as it was bound.
    bool changed_since_written(nb::handle key) const {
        for (const Entry& e : entries_)
            if (e.key.equal(key) && !holds_same(e.local.ptr(), e.remote.ptr())) return true;
        for (const Rebinding& r : rebindings_) {
            if (!r.key.equal(key)) continue;
            nb::object now = instance_attribute(r.owner, r.attribute);
            if (r.value.is_valid() ? !now.is(r.value) : now.is_valid()) return true;
        }
        return false;
    }

    // Every object to be written must still be as the call found it (by the
    // worker's digest, taken before the run); else nothing is written.
    void verify_unchanged(nb::handle refs, nb::handle digests) {
        nb::object digest = nb::getattr(remote_run(), "ref_digest");
        for (const Check& c : unchanged_)
            if (!c.digest.is_none() && !digest(c.object, refs, digests).equal(c.digest))
                changed_meanwhile(module_, c.key);
    }

    // An object replaced whole: its sync function, then those of its
    // attributes that have one and that the remote object also holds.
    void add_whole(nb::handle key, nb::handle local, nb::handle remote, nb::handle digest) {
        nb::object numpy = numpy_module(module_);
        if (!numpy.is_none() && instance_of(local, nb::getattr(numpy, name<"ndarray">())) &&
            truthy(nb::getattr(nb::getattr(local, name<"dtype">()), "hasobject")))
            // Its elements are the caller's objects, which the reply holds copies of.
            refuse_effects(module_, argument_label(key) + nb::str(", an array of objects,"));
        std::size_t planned = entries_.size();
        nb::object fn = state::roundtrippable(module_, local);
        if (!fn.is_none())
            entries_.push_back({nb::borrow(local), nb::borrow(remote), fn, nb::borrow(key),
                                resizable(local, remote)});
        nb::object attr_syncs = state::object_attr_syncs(module_, local);
        nb::object remote_namespace = state::instance_dict(remote);
        if (truthy(attr_syncs) && remote_namespace.is_valid())
            for (nb::handle item : call_method(attr_syncs, name<"items">())) {
                auto [attribute, attr_fn] = support::unpack<2>(item);
                if (!contains(remote_namespace, attribute)) continue;
                entries_.push_back({nb::getattr(local, attribute),
                                    check(PyObject_GetItem(remote_namespace.ptr(), attribute.ptr())),
                                    attr_fn, nb::borrow(key)});
            }
        if (entries_.size() == planned) refuse_effects(module_, argument_label(key));
        checks_.push_back({nb::borrow(local), nb::borrow(digest), nb::borrow(key)});
    }

    // An instance: attributes changed in place take over their remote
    // state, rebound ones are bound to what the call bound them to, deleted
    // ones go, as the call left them; those of its slots alike.
    void add_attributes(nb::handle key, nb::handle local, nb::handle changes, nb::handle deleted,
                        nb::handle digest) {
        if (!state::instance_dict(local).is_valid()) refuse_effects(module_, argument_label(key));
        for (nb::handle item : call_method(changes, name<"items">())) {
            auto [attribute, change] = support::unpack<2>(item);
            nb::object before = instance_attribute(local, attribute);
            if (nb::borrow(change)[0].equal(nb::str("bound"))) {
                rebindings_.push_back({nb::borrow(local), attribute, nb::borrow(change)[1], before,
                                       nb::borrow(key)});
                continue;
            }
            nb::object fn = before.is_valid() ? state::roundtrippable(module_, before) : nb::none();
            if (fn.is_none())
                refuse_effects(module_, argument_label(key) + nb::str(" (attribute ") +
                                            nb::str(attribute) + nb::str(")"));
            nb::object remote = held_value(nb::borrow(change)[1]);
            entries_.push_back({before, remote, fn, nb::borrow(key)});
            checks_.push_back({before, nb::borrow(change)[2], nb::borrow(key)});
        }
        for (nb::handle attribute : deleted)
            rebindings_.push_back({nb::borrow(local), nb::borrow(attribute), nb::object(),
                                   instance_attribute(local, attribute), nb::borrow(key)});
        checks_.push_back({nb::borrow(local), nb::borrow(digest), nb::borrow(key)});
    }

    // A copy of every object synced in place, each on its own, before
    // anything is written; `_UNSET` for an object that cannot be copied.
    // Containers of atoms (the only ones synced) and buffers need no more
    // than a shallow copy, which a deep one costs many times over.
    void take_snapshots() {
        if (entries_.empty()) return;
        nb::object copy = nb::module_::import_("copy");
        nb::object shallow = nb::getattr(copy, name<"copy">());
        nb::object deep = nb::getattr(copy, name<"deepcopy">());
        nb::object unset = global(module_, name<"_UNSET">());
        nb::object numpy = numpy_module(module_);
        nb::object ndarray = numpy.is_none() ? nb::object() : nb::getattr(numpy, name<"ndarray">());
        for (const Entry& entry : entries_) {
            PyObject* o = entry.local.ptr();
            bool flat = PyList_Check(o) || PyDict_Check(o) || PyAnySet_Check(o) ||
                        PyByteArray_Check(o) ||
                        (ndarray.is_valid() && Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(ndarray.ptr()) &&
                         !truthy(nb::getattr(nb::getattr(entry.local, name<"dtype">()), "hasobject")));
            nb::object snapshot = unset;
            support::ignoring_exceptions([&] {
                snapshot = (flat ? shallow : deep)(entry.local);
                // A copy of an array is writeable, and a subclass's copy may
                // lack its own attributes: the copy takes the array's.
                if (ndarray.is_valid() && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(ndarray.ptr()))) {
                    nb::object own = nb::getattr(remote_run(), "own_array_state")(entry.local);
                    if (!own.is_none()) nb::getattr(remote_run(), "set_array_state")(snapshot, own);
                }
            });
            snapshots_.push_back(snapshot);
            // A sync may rename the fields of a structured dtype, on the
            // dtype object that a shallow copy shares: kept apart.
            if (ndarray.is_valid() && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(ndarray.ptr()))) {
                nb::object dtype = nb::getattr(entry.local, name<"dtype">());
                nb::object names = nb::getattr(dtype, name<"names">());
                if (!names.is_none()) field_names_.emplace_back(dtype, names);
            }
        }
    }

    // A sync function refuses with a cause-less _StateSyncError before it
    // writes, and an object changed meanwhile is found so before it is
    // written; anything else may have left the object half-written.
    bool may_have_written(const nb::python_error& e) const {
        if (e.matches(global(module_, name<"_ChangedMeanwhileError">()))) return false;
        if (!e.matches(global(module_, name<"_StateSyncError">()))) return true;
        nb::object cause = nb::steal(PyException_GetCause(e.value().ptr()));
        return cause.is_valid() && !cause.is_none();
    }

    // Everything written so far, restored in reverse order: attributes
    // bound again to what they held, objects synced from their copies (a
    // restore that fails is passed over). `partly` includes the sync that
    // failed midway.
    // Runs `body`; on any failure restores what was written (all of it, or
    // with `partly(error)` only what may have been) and raises the failure
    // again, or an interrupt that came during the restoring in its place.
    // `partly` gets the Python error, or null for any other failure.
    template <class Body, class Partly>
    void undone_on_failure(Body&& body, Partly&& partly) {
        try {
            body();
        } catch (nb::python_error& e) {
            rollback(partly(&e));
            if (!support::is_interrupt(e)) raise_deferred_interrupt();
            throw;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            rollback(partly(nullptr));
            throw;
        }
    }

    void rollback(bool partly) {
        while (rebound_ > 0) {
            const Rebinding& r = rebindings_[--rebound_];
            restoring([&] {
                if (r.before.is_valid())
                    nb::setattr(r.owner, r.attribute, r.before);
                else if (instance_attribute(r.owner, r.attribute).is_valid())
                    nb::delattr(r.owner, r.attribute);
            });
        }
        if (partly && done_ < entries_.size()) restore(entries_[done_], snapshots_[done_]);
        while (done_ > 0) {
            --done_;
            restore(entries_[done_], snapshots_[done_]);
        }
        for (const auto& [dtype, names] : field_names_)
            restoring([&] {
                if (!nb::getattr(dtype, name<"names">()).equal(names))
                    nb::setattr(dtype, name<"names">(), names);
            });
    }

    // The entry's own sync function, with its snapshot as the source.
    void restore(const Entry& entry, nb::handle snapshot) {
        if (snapshot.is(global(module_, name<"_UNSET">()))) return;
        restoring([&] {
            if (entry.resize) reshaped(entry.local, snapshot);
            entry.fn(entry.local, snapshot);
        });
    }

    // Whether `local`, an array argument, can take the other shape the call
    // left its copy in (`a.resize(n, refcheck=False)` in the call), as it
    // would have here: an array of the same dtype that owns its memory,
    // writeable and laid out in one piece. None of the reply's objects may
    // be a view of it: resizing moves its memory.
    bool resizable(nb::handle local, nb::handle remote) {
        nb::object numpy = numpy_module(module_);
        if (numpy.is_none()) return false;
        nb::object ndarray = nb::getattr(numpy, name<"ndarray">());
        if (!instance_of(local, ndarray) || !instance_of(remote, ndarray)) return false;
        nb::object flags = nb::getattr(local, name<"flags">());
        return !nb::getattr(local, name<"shape">()).equal(nb::getattr(remote, name<"shape">())) &&
               nb::getattr(local, name<"dtype">()).equal(nb::getattr(remote, name<"dtype">())) &&
               nb::getattr(local, "base").is_none() && truthy(nb::getattr(flags, "owndata")) &&
               truthy(nb::getattr(flags, name<"writeable">())) &&
               (truthy(nb::getattr(flags, "c_contiguous")) ||
                truthy(nb::getattr(flags, "f_contiguous"))) &&
               !contains(viewed_, support::id_of(local)) &&
               // A masked array's mask would keep its old shape.
               !masked_array(local);
    }

    // Whether `obj` is a masked array; none is while numpy.ma, which numpy
    // loads only when asked, is not loaded.
    bool masked_array(nb::handle obj) {
        nb::object ma = loaded_module(module_, nb::str("numpy.ma"));
        return !ma.is_none() && instance_of(obj, nb::getattr(ma, "MaskedArray"));
    }

    // Gives the array `local` the shape of `source` when it has another;
    // whether it did.
    bool reshaped(nb::handle local, nb::handle source) {
        nb::object shape = nb::getattr(source, name<"shape">());
        if (nb::getattr(local, name<"shape">()).equal(shape)) return false;
        nb::object ndarray = nb::getattr(numpy_module(module_), name<"ndarray">());
        nb::dict keywords;
        keywords["refcheck"] = nb::bool_(false);
        support::apply(nb::getattr(ndarray, "resize"), nb::make_tuple(local, shape), keywords);
        return true;
    }

    // One step of a rollback, which runs to its end: an `Exception` of the
    // step is passed over, and an interrupt (the program's alarm, Ctrl-C)
    // waits until the last step has run.
    template <class Step>
    void restoring(Step&& step) {
        try {
            step();
        } catch (nb::python_error& e) {
            if (support::is_interrupt(e) && !interrupt_.is_valid()) interrupt_ = nb::borrow(e.value());
        }
    }

    // Raises the interrupt that came during a rollback, in place of the
    // failure that started it.
    void raise_deferred_interrupt() {
        if (interrupt_.is_valid()) support::raise_again(interrupt_);
    }

    nb::handle module_, viewed_;
    std::vector<Entry> entries_;
    std::vector<nb::object> snapshots_;
    std::vector<Rebinding> rebindings_;
    std::vector<Check> checks_;
    std::vector<Check> unchanged_;  // each argument written and its digest before the run
    std::vector<std::pair<nb::object, nb::object>> field_names_;  // (dtype, its names)
    std::size_t done_ = 0, rebound_ = 0;
    nb::object interrupt_;  // the first interrupt of a rollback
};

// Made at the first write-back, kept for the process: two calls that share
// an argument never write it back at once, each over the other's.
nb::handle the_writeback_lock(nb::handle module) {
    return support::kept_rlock(global(module, name<"threading">()), module_state.writeback_lock);
}

}  // namespace

void write_back_arguments(nb::handle module, nb::handle call_args, nb::handle call_kwargs,
                          nb::handle post_args, nb::handle post_kwargs, nb::handle refs) {
    nb::object viewed = refs.is_none() ? nb::object(nb::frozenset()) : nb::getattr(refs, "viewed");
    Plan plan(module, viewed);
    plan.add_call(call_args, call_kwargs, post_args, post_kwargs);
    if (plan.empty()) return;
    support::LockGuard one_at_a_time(the_writeback_lock(module));
    // Counted before anything is written: they name the objects the call
    // was given.
    nb::object places = refs.is_none()
                            ? nb::getattr(remote_run(), "argument_refs")(call_args, call_kwargs)
                            : nb::borrow(refs);
    nb::object digests = nb::getattr(remote_run(), "_Digests")(places);
    plan.apply(places, digests);
    plan.verify(places, digests);
}

}  // namespace ostrel::redadara

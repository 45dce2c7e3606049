// Mapping the reply's remote arguments back to the caller's own objects.

#include "remote/returned_arguments.hpp"

#include "prelude.hpp"
#include "remote/state.hpp"

namespace ostrel::redadara {

// The pairs are keyed by the id of the remote object, so finding one needs neither hashing nor
// equality from the argument itself.
ReturnedArguments::ReturnedArguments(nb::handle args, nb::handle kwargs, nb::handle post_args,
                                     nb::handle post_kwargs)
    : remotes_(nb::list()) {
    state::for_each_argument_pair(args, kwargs, post_args, post_kwargs,
                                  [&](nb::handle local, nb::handle remote) {
        if (remote.is_none()) return;  // left out of the reply, or None itself
        nb::object id = support::id_of(remote);
        // The first pairing wins: if the caller passed (x, y) and the reply holds one object r in
        // both places, r maps to x.
        if (!contains(local_of_, id)) local_of_[id] = local;
        check(PyList_Append(remotes_.ptr(), remote.ptr()));  // keeps the id's object alive
    });
}

// Gives a null object when `remote` is not one of the arguments; callers test is_valid() before
// using it.
nb::object ReturnedArguments::local_for(nb::handle remote) const {
    return support::dict_entry(local_of_, support::id_of(remote));
}

// Changes the container in place and looks one level deep: a list inside a list is not entered,
// and dict keys stay as they are.
void ReturnedArguments::adopt_items(nb::handle container) {
    PyObject* c = container.ptr();
    if (PyList_Check(c)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i) {
            nb::object local = local_for(PyList_GET_ITEM(c, i));
            // PyList_SetItem takes over the reference, hence release(); PyDict_SetItem below takes
            // its own.
            if (local.is_valid()) check(PyList_SetItem(c, i, local.release().ptr()));
        }
    } else if (PyDict_Check(c)) {
        nb::object items = check(PyDict_Items(c));
        for (nb::handle item : items) {
            nb::object local = local_for(PyTuple_GET_ITEM(item.ptr(), 1));
            if (local.is_valid()) check(PyDict_SetItem(c, PyTuple_GET_ITEM(item.ptr(), 0), local.ptr()));
        }
    } else if (PySet_Check(c)) {
        // Works from a list of the members, as the loop changes the set itself.
        nb::object members = check(PySequence_List(c));
        for (nb::handle member : members) {
            nb::object local = local_for(member);
            if (!local.is_valid() || local.is(member)) continue;
            // The discard must come first: if the two objects compare equal, adding first would
            // change nothing and the discard would then drop the member altogether.
            check(PySet_Discard(c, member.ptr()));
            check(PySet_Add(c, local.ptr()));
        }
    }
}

void ReturnedArguments::adopt_into_containers() {
    for (nb::handle remote : remotes_) {
        adopt_items(remote);
        nb::object namespace_ = state::instance_dict(remote);
        if (!namespace_.is_valid()) continue;
        nb::object values = check(PyDict_Values(namespace_.ptr()));
        for (nb::handle value : values) adopt_items(value);
    }
}

nb::object ReturnedArguments::result(nb::handle remote) {
    nb::object local = local_for(remote);
    if (local.is_valid()) return local;
    if (PyTuple_CheckExact(remote.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(remote.ptr());
        // A tuple cannot be changed in place, so a new one is filled: (r, 5) with r standing for x
        // becomes (x, 5). Without such an item the original tuple is returned.
        nb::object rebuilt = check(PyTuple_New(n));
        bool adopted = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = local_for(PyTuple_GET_ITEM(remote.ptr(), i));
            adopted |= item.is_valid();
            if (!item.is_valid()) item = nb::borrow(PyTuple_GET_ITEM(remote.ptr(), i));
            PyTuple_SET_ITEM(rebuilt.ptr(), i, item.release().ptr());
        }
        return adopted ? rebuilt : nb::borrow(remote);
    }
    // Exact types only: an instance of a list or dict subclass is returned with its items
    // untouched.
    if (PyList_CheckExact(remote.ptr()) || PyDict_CheckExact(remote.ptr())) adopt_items(remote);
    return nb::borrow(remote);
}

}  // namespace ostrel::redadara

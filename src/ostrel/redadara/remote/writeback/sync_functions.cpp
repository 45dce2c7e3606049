// The sync functions: each makes the caller's object take over the state of
// another object of its kind in place (slice assignment, clear and update,
// numpy.copyto, load_state_dict, copy_), so every reference the caller holds
// sees the new state. Every check runs before anything is written; a check
// that fails raises _StateSyncError with a fixed message and no cause.

#include "prelude.hpp"
#include "core/records.hpp"
#include "parts.hpp"
#include "remote/writeback/state.hpp"
#include "support/context.hpp"

namespace ostrel::redadara {

namespace {

using state::is_of;

[[noreturn]] void refuse(nb::handle module, const char* message) {
    support::raise_instance(global(module, name<"_StateSyncError">())(message));
}

// `raise _StateSyncError(prefix + str(exc)) from exc`, inside its handler.
[[noreturn]] void refuse_from(nb::handle module, const char* prefix, const nb::python_error& exc) {
    support::Handling handling(exc.value());
    nb::object message = nb::str(prefix) + nb::str(exc.value());
    nb::object error = global(module, name<"_StateSyncError">())(message);
    PyException_SetCause(error.ptr(), exc.value().inc_ref().ptr());
    support::raise_instance(error);
}

// Runs `action`; an `Exception` it raises becomes a _StateSyncError whose
// message is `prefix` followed by its text, raised from it.
template <class Action>
void guarded_action(nb::handle module, const char* prefix, Action&& action) {
    support::on_exception(action, [&](nb::python_error& e) { refuse_from(module, prefix, e); });
}

// `local[:] = remote`
void assign_all(nb::handle local, nb::handle remote) {
    nb::object whole = check(PySlice_New(nullptr, nullptr, nullptr));
    check(PyObject_SetItem(local.ptr(), whole.ptr(), remote.ptr()));
}

// `local.clear()`, then `local.update(remote)`
void replace_content(nb::handle local, nb::handle remote) {
    call_method(local, name<"clear">());
    call_method(local, name<"update">(), remote);
}

// `a != b`, by its truth
bool differ(nb::handle a, nb::handle b) {
    return truthy(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

// The library's module while the program has it loaded, else null.
nb::object loaded(nb::object library) { return library.is_none() ? nb::object() : library; }

// torch while it is loaded and `remote` is an instance of torch.<outer>[.<inner>], else null.
nb::object torch_holding(nb::handle module, nb::handle remote, nb::handle outer, nb::handle inner) {
    nb::object torch = loaded(torch_module(module));
    if (!torch.is_valid()) return torch;
    nb::object cls = nb::getattr(torch, outer);
    if (inner.is_valid()) cls = nb::getattr(cls, inner);
    return instance_of(remote, cls) ? torch : nb::object();
}

using Sync = void (*)(nb::handle module, nb::handle local, nb::handle remote);

// A sync function as Python sees it: it returns None.
template <Sync Body>
nb::object sync_function(nb::handle module, nb::handle local, nb::handle remote) {
    Body(module, local, remote);
    return nb::none();
}

void bytearray_body(nb::handle module, nb::handle local, nb::handle remote) {
    if (!is_of(remote, &PyBytes_Type) && !is_of(remote, &PyByteArray_Type))
        refuse(module, "bytearray write-back type mismatch");
    assign_all(local, remote);
}

void list_body(nb::handle module, nb::handle local, nb::handle remote) {
    if (!is_of(remote, &PyList_Type)) refuse(module, "list write-back type mismatch");
    assign_all(local, remote);
}

void dict_body(nb::handle module, nb::handle local, nb::handle remote) {
    if (!is_of(remote, &PyDict_Type)) refuse(module, "dict write-back type mismatch");
    replace_content(local, remote);
}

// The members `remote` lacks go, then those it adds come, in its order: a
// set changed in place keeps the iteration order the same changes give it
// in a local run, which clearing and refilling it would not.
void set_body(nb::handle module, nb::handle local, nb::handle remote) {
    if (!is_of(remote, &PySet_Type) && !is_of(remote, &PyFrozenSet_Type))
        refuse(module, "set write-back type mismatch");
    nb::object members = check(PySequence_List(local.ptr()));
    for (nb::handle member : members)
        if (!contains(remote, member)) support::set_discard(local, member);
    nb::object added = check(PySequence_List(remote.ptr()));
    for (nb::handle member : added)
        if (!contains(local, member)) support::set_add(local, member);
}

// Two structured dtypes that differ in their field names only: the same
// fields (formats, offsets) under other names.
bool renamed_fields(nb::handle local, nb::handle remote) {
    nb::object names = nb::getattr(local, name<"names">());
    nb::object other = nb::getattr(remote, name<"names">());
    if (names.is_none() || other.is_none() || names.equal(other)) return false;
    if (differ(nb::getattr(local, name<"itemsize">()), nb::getattr(remote, name<"itemsize">())) ||
        support::length(names) != support::length(other))
        return false;
    nb::object fields = nb::getattr(local, name<"fields">());
    nb::object other_fields = nb::getattr(remote, name<"fields">());
    for (Py_ssize_t i = 0; i < support::length(names); ++i) {
        nb::object mine = nb::borrow(fields)[nb::borrow(names)[i]];
        nb::object theirs = nb::borrow(other_fields)[nb::borrow(other)[i]];
        if (differ(mine[nb::slice(0, 2, 1)], theirs[nb::slice(0, 2, 1)])) return false;
    }
    return true;
}

void ndarray_body(nb::handle module, nb::handle local, nb::handle remote) {
    nb::object numpy = loaded(numpy_module(module));
    if (!numpy.is_valid() || !instance_of(remote, nb::getattr(numpy, name<"ndarray">())))
        refuse(module, "ndarray write-back type mismatch");
    nb::object dtype = nb::getattr(local, name<"dtype">());
    nb::object remote_dtype = nb::getattr(remote, name<"dtype">());
    bool renamed = false;
    if (differ(nb::getattr(local, name<"shape">()), nb::getattr(remote, name<"shape">())) ||
        (differ(dtype, remote_dtype) && !(renamed = renamed_fields(dtype, remote_dtype))))
        refuse(module, "ndarray write-back shape/dtype mismatch");
    // The writeable flag is the array's state too: a read-only array takes
    // new values only where its memory can be written (the call cleared the
    // flag, wrote, and set it again), and ends with the flag `remote` has.
    nb::object flags = nb::getattr(local, name<"flags">());
    bool wanted = truthy(nb::getattr(nb::getattr(remote, name<"flags">()), name<"writeable">()));
    if (!truthy(nb::getattr(flags, name<"writeable">()))) {
        bool unlocked = true;
        support::on_exception(
            [&] { nb::setattr(flags, name<"writeable">(), Py_True); },
            [&](nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                unlocked = false;
            });
        if (!unlocked) refuse(module, "ndarray not writeable");
    }
    // The call renamed the fields (`a.dtype.names = ...` renames them on
    // the dtype object itself, as here).
    if (renamed) nb::setattr(dtype, name<"names">(), nb::getattr(remote_dtype, name<"names">()));
    nb::getattr(numpy, name<"copyto">())(local, remote);
    // A subclass keeps its own state in its instance dictionary: a masked
    // array its mask and fill value, others what they add; a memmap's names
    // its file mapping here, which the call's copy had none of.
    nb::object own = state::instance_dict(local), theirs = state::instance_dict(remote);
    if (own.is_valid() && theirs.is_valid() && !instance_of(local, nb::getattr(numpy, "memmap")))
        replace_content(own, theirs);
    if (!wanted) nb::setattr(flags, name<"writeable">(), Py_False);
}

void module_body(nb::handle module, nb::handle local, nb::handle remote) {
    if (!torch_holding(module, remote, name<"nn">(), name<"Module">()).is_valid())
        refuse(module, "module write-back type mismatch");
    guarded_action(module, "module load_state_dict failed: ", [&] {
        nb::object state = call_method(remote, name<"state_dict">());
        nb::getattr(local, name<"load_state_dict">())(state, nb::arg("strict") = true);
    });
}

void optimizer_body(nb::handle module, nb::handle local, nb::handle remote) {
    if (!torch_holding(module, remote, name<"optim">(), name<"Optimizer">()).is_valid())
        refuse(module, "optimizer write-back type mismatch");
    guarded_action(module, "optimizer load_state_dict failed: ", [&] {
        call_method(local, name<"load_state_dict">(), call_method(remote, name<"state_dict">()));
    });
}

void tensor_body(nb::handle module, nb::handle local, nb::handle remote) {
    nb::object torch = torch_holding(module, remote, name<"Tensor">(), nb::handle());
    if (!torch.is_valid()) refuse(module, "tensor write-back type mismatch");
    bool on_cuda = false;
    guarded_action(module, "tensor device probe failed: ", [&] {
        on_cuda = truthy(nb::getattr(local, name<"is_cuda">())) ||
                  truthy(nb::getattr(remote, name<"is_cuda">()));
    });
    if (on_cuda) refuse(module, "tensor write-back on cuda unsupported");
    auto shape = [](nb::handle tensor) { return nb::tuple(nb::getattr(tensor, name<"shape">())); };
    if (differ(shape(local), shape(remote)) ||
        differ(nb::getattr(local, name<"dtype">()), nb::getattr(remote, name<"dtype">())))
        refuse(module, "tensor write-back shape/dtype mismatch");
    guarded_action(module, "tensor copy_ failed: ", [&] {
        support::with(call_method(torch, name<"no_grad">()),
                      [&] { call_method(local, name<"copy_">(), remote); });
    });
}

}  // namespace

// Each is `_sync_<kind>(local, remote)`, a function of the module.
#define OSTREL_SYNC(kind) OSTREL_DEF(sync_function<kind##_body>, "_sync_" #kind, "local, remote")

PyMethodDef sync_functions[] = {
    OSTREL_SYNC(bytearray), OSTREL_SYNC(list),   OSTREL_SYNC(dict),      OSTREL_SYNC(set),
    OSTREL_SYNC(ndarray),   OSTREL_SYNC(module), OSTREL_SYNC(optimizer), OSTREL_SYNC(tensor),
    {nullptr, nullptr, 0, nullptr},
};

#undef OSTREL_SYNC

}  // namespace ostrel::redadara

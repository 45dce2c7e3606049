// Immutable atoms and the choice of a sync function: whether an object's
// state can change at all, and which sync function can copy the state of a
// remote copy into it. numpy and torch objects count only when the program
// has loaded those libraries; nothing here imports them.

#include "prelude.hpp"
#include "core/records.hpp"
#include "parts.hpp"
#include "remote/writeback/state.hpp"
#include "support/numbers.hpp"
#include "support/recursion.hpp"
#include "support/unpack.hpp"

namespace ostrel::redadara {

namespace {

using state::is_of;

bool atom_type(PyTypeObject* t) {
    return t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type ||
           t == &PyComplex_Type || t == &PyUnicode_Type || t == &PyBytes_Type ||
           t == Py_TYPE(Py_None);
}

nb::object is_immutable_atom_function(nb::handle module, nb::handle obj);
using IsImmutableAtom = support::Signed<"_is_immutable_atom", "obj", is_immutable_atom_function>;

// The two container tests with the settings of one top-level call.
class Atoms {
public:
    explicit Atoms(nb::handle module)
        : module_(module),
          types_(global(module, name<"_IMMUTABLE_ATOMS">())),
          cap_(global(module, name<"_CONTAINER_SCAN_CAP">())) {}

    // _is_immutable_atom(obj)
    bool atom(nb::handle obj) const {
        if (of_atom_type(obj)) return true;
        if (!is_of(obj, &PyTuple_Type) && !is_of(obj, &PyFrozenSet_Type)) return false;
        if (over_cap(obj)) return false;
        return all_atoms(obj);
    }

    // _atoms_only_container(obj)
    bool atoms_only(nb::handle obj) const {
        if (over_cap(obj)) return false;
        if (is_of(obj, &PyList_Type) || is_of(obj, &PySet_Type)) return all_atoms(obj);
        if (!is_of(obj, &PyDict_Type)) return false;
        Member member(*this);
        nb::object items = call_method(obj, name<"items">());
        for (nb::handle item : items) {
            // The value is looked at only when the key is an atom.
            auto [key, value] = support::unpack<2>(item);
            if (!member(key) || !member(value)) return false;
        }
        return true;
    }

private:
    bool of_atom_type(nb::handle obj) const {
        PyTypeObject* t = Py_TYPE(obj.ptr());
        if (types_.ptr() == module_state.import_atoms && state::sealed_builtin(t)) return atom_type(t);
        return instance_of(obj, types_) || plain_path(obj);
    }

    // A pathlib path whose class keeps no instance dictionary: immutable as
    // the text it holds (what it caches is derived from that text). Looked
    // for only when the program has pathlib loaded.
    bool plain_path(nb::handle obj) const {
        if (Py_TYPE(obj.ptr())->tp_dictoffset != 0) return false;
        nb::object pathlib = loaded_module(module_, name<"pathlib">());
        if (pathlib.is_none()) return false;
        nb::object pure = support::optional_attr(pathlib, name<"PurePath">());
        return pure.is_valid() && PyType_Check(pure.ptr()) && instance_of(obj, pure);
    }

    // len(obj) > cap: strictly greater, so a container of exactly the cap is scanned.
    bool over_cap(nb::handle obj) const {
        return support::greater(nb::int_(support::length(obj)), cap_);
    }

    // `_is_immutable_atom(member)` through the module global, which is this
    // module's own function unless a program replaced it.
    class Member {
    public:
        explicit Member(const Atoms& atoms)
            : atoms_(atoms), global_(atoms.module_) {}
        bool operator()(nb::handle member) const {
            return global_.own() ? atoms_.atom(member) : truthy(global_.bound()(member));
        }

    private:
        const Atoms& atoms_;
        support::GlobalFunction<IsImmutableAtom> global_;
    };

    // Every member an atom, in iteration order; stops at the first that is not.
    bool all_atoms(nb::handle container) const {
        support::RecursionGuard depth(" while checking immutable atoms");
        Member member(*this);
        PyObject* raw = container.ptr();
        if (PyTuple_CheckExact(raw)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(raw); ++i)
                if (!member(PyTuple_GET_ITEM(raw, i))) return false;
            return true;
        }
        if (PyList_CheckExact(raw)) {
            // As the list iterator does: the length is read again at each step.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(raw, i));
                if (!member(item)) return false;
            }
            return true;
        }
        for (nb::handle item : container)
            if (!member(item)) return false;
        return true;
    }

    nb::handle module_;
    nb::object types_;
    nb::object cap_;
};

nb::object is_immutable_atom_function(nb::handle module, nb::handle obj) {
    return nb::bool_(Atoms(module).atom(obj));
}

nb::object atoms_only_container_function(nb::handle module, nb::handle obj) {
    return nb::bool_(Atoms(module).atoms_only(obj));
}

using AtomsOnlyContainer =
    support::Signed<"_atoms_only_container", "obj", atoms_only_container_function>;

bool atoms_only_container(nb::handle module, nb::handle obj) {
    return truthy(support::call_global<AtomsOnlyContainer>(module, obj));
}

// The sync function for the object's kind, or None; tested in this order.
nb::object choose(nb::handle module, nb::handle obj) {
    if (is_of(obj, &PyByteArray_Type)) return global(module, name<"_sync_bytearray">());
    nb::object numpy = numpy_module(module);
    if (!numpy.is_none() && instance_of(obj, nb::getattr(numpy, name<"ndarray">())))
        return global(module, name<"_sync_ndarray">());
    nb::object torch = torch_module(module);
    if (!torch.is_none()) {
        if (instance_of(obj, nb::getattr(nb::getattr(torch, name<"nn">()), name<"Module">())))
            return global(module, name<"_sync_module">());
        if (instance_of(obj, nb::getattr(nb::getattr(torch, name<"optim">()), name<"Optimizer">())))
            return global(module, name<"_sync_optimizer">());
        if (instance_of(obj, nb::getattr(torch, name<"Tensor">())))
            return global(module, name<"_sync_tensor">());
    }
    if (is_of(obj, &PyList_Type) && atoms_only_container(module, obj))
        return global(module, name<"_sync_list">());
    if (is_of(obj, &PyDict_Type) && atoms_only_container(module, obj))
        return global(module, name<"_sync_dict">());
    if (is_of(obj, &PySet_Type) && atoms_only_container(module, obj))
        return global(module, name<"_sync_set">());
    return nb::none();
}

using Roundtrippable = support::Signed<"_roundtrippable", "obj", choose>;

}  // namespace

bool state::is_immutable_atom(nb::handle module, nb::handle obj) {
    return truthy(support::call_global<IsImmutableAtom>(module, obj));
}

nb::object state::roundtrippable(nb::handle module, nb::handle obj) {
    return support::call_global<Roundtrippable>(module, obj);
}

PyMethodDef atom_functions[] = {
    OSTREL_SIGNED(IsImmutableAtom),
    OSTREL_SIGNED(AtomsOnlyContainer),
    OSTREL_SIGNED(Roundtrippable),
    {nullptr, nullptr, 0, nullptr},
};

void add_atom_functions(nb::handle module) {
    // The tuple the fast path above knows; kept for the process.
    module_state.import_atoms = global(module, name<"_IMMUTABLE_ATOMS">()).release().ptr();
    support::add_functions(module, atom_functions);
}

}  // namespace ostrel::redadara

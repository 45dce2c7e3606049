// Argument state classification: whether the post-call state of one call
// argument can be carried back into the caller's object in place ("sync"),
// needs nothing carried back ("immutable"), or cannot be ("unsyncable");
// which instance attributes of an object have a sync function of their own;
// and whether a method call's instance allows the call to leave at all.

#include "prelude.hpp"
#include "analysis/call_values.hpp"
#include "core/records.hpp"
#include "parts.hpp"
#include "remote/writeback/state.hpp"
#include "support/numbers.hpp"
#include "support/unpack.hpp"

namespace ostrel::redadara {

namespace {

using state::is_immutable_atom;
using state::is_of;
using state::roundtrippable;

nb::object classify(nb::handle module, nb::handle obj) {
    if (is_immutable_atom(module, obj)) return nb::borrow(name<"immutable">());
    if (roundtrippable(module, obj).is_none()) return nb::borrow(name<"unsyncable">());
    return nb::borrow(name<"sync">());
}

// Objects synced whole or not at all, never by attributes.
bool synced_whole(nb::handle module, nb::handle obj) {
    if (is_immutable_atom(module, obj)) return true;
    for (PyTypeObject* kind : {&PyList_Type, &PyDict_Type, &PySet_Type, &PyByteArray_Type})
        if (is_of(obj, kind)) return true;
    nb::object numpy = numpy_module(module);
    return !numpy.is_none() && instance_of(obj, nb::getattr(numpy, name<"ndarray">()));
}

nb::object attr_syncs(nb::handle module, nb::handle obj) {
    nb::dict out;
    if (synced_whole(module, obj)) return out;
    nb::object namespace_ = state::instance_dict(obj);
    if (!namespace_.is_valid()) return out;
    // A copy of the items first: a concurrent change of the object does not
    // disturb the scan. Only the first `cap` entries count.
    nb::object items = check(PySequence_List(call_method(namespace_, name<"items">()).ptr()));
    nb::object cap = global(module, name<"_CONTAINER_SCAN_CAP">());
    for (nb::handle item : leading(items, cap)) {
        auto [key, value] = support::unpack<2>(item);
        nb::object fn = roundtrippable(module, value);
        if (!fn.is_none()) out[key] = fn;
    }
    return out;
}

bool fully(nb::handle module, nb::handle obj) {
    if (is_immutable_atom(module, obj)) return true;
    bool roundtrip = !roundtrippable(module, obj).is_none();
    nb::object namespace_ = state::instance_dict(obj);
    if (!namespace_.is_valid()) return roundtrip;
    if (support::greater(nb::int_(support::length(namespace_)),
                         global(module, name<"_CONTAINER_SCAN_CAP">())))
        return false;
    // The live dictionary: a change of its size meanwhile raises RuntimeError.
    for (nb::handle item : call_method(namespace_, name<"items">())) {
        auto [key, value] = support::unpack<2>(item);
        if (is_immutable_atom(module, value)) continue;
        if (!roundtrippable(module, value).is_none()) continue;
        // An object synced whole may keep anything under a private name.
        if (roundtrip && truthy(nb::getattr(key, name<"startswith">())("_"))) continue;
        return false;
    }
    return true;
}

nb::object fully_syncable_function(nb::handle module, nb::handle obj) {
    return nb::bool_(fully(module, obj));
}

using ArgStateClass = support::Signed<"_arg_state_class", "obj", classify>;
using ObjectAttrSyncs = support::Signed<"_object_attr_syncs", "obj", attr_syncs>;
using FullySyncable = support::Signed<"_fully_syncable", "obj", fully_syncable_function>;

}  // namespace

nb::object state::instance_dict(nb::handle obj) {
    nb::object found = attr_or(obj, name<"__dict__">(), Py_None);
    return PyDict_Check(found.ptr()) ? found : nb::object();
}

nb::object state::arg_state_class(nb::handle module, nb::handle obj) {
    return support::call_global<ArgStateClass>(module, obj);
}

nb::object state::object_attr_syncs(nb::handle module, nb::handle obj) {
    return support::call_global<ObjectAttrSyncs>(module, obj);
}

bool state::fully_syncable(nb::handle module, nb::handle obj) {
    return truthy(support::call_global<FullySyncable>(module, obj));
}

PyMethodDef state_class_functions[] = {
    OSTREL_SIGNED(ArgStateClass),
    OSTREL_SIGNED(ObjectAttrSyncs),
    OSTREL_SIGNED(FullySyncable),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

// A DepthController's fields: the member table, garbage-collector traversal
// and the state its pickled form carries.

#include "prelude.hpp"
#include "controller_state.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "support/heap_types.hpp"

namespace ostrel::pacing {

namespace {

namespace nb = nanobind;
using support::check;

// Every field with its name, for the member table, collection and pickling.
struct Entry {
    const char* text;
    // A function rather than a stored handle, since the Python string exists only at run time
    // while the table holding this entry is constexpr.
    nb::handle (*name)();
    PyObject* Fields::*member;
};

// The argument is used only for its type: passing `fields::floor` deduces F, whose static members
// fill the entry.
template <class F>
constexpr Entry entry(F) {
    return {F::text, &F::name, F::member};
}

#define OSTREL_PACING_ENTRY(member, text) entry(fields::member),
// The order is that of OSTREL_PACING_FIELDS, and get_state relies on it. A field added to that
// macro is traversed, cleared, exposed and pickled without further edits.
constexpr std::array kAll = {OSTREL_PACING_FIELDS(OSTREL_PACING_ENTRY)};
#undef OSTREL_PACING_ENTRY

// PyObject_HEAD has to stay first, because as_controller casts the object pointer directly. A null
// field means an attribute that is not set.
struct Controller {
    PyObject_HEAD
    Fields fields;
};

Controller* as_controller(PyObject* self) { return reinterpret_cast<Controller*>(self); }

// Reports each reference the object owns, including the one an instance of a heap type holds on
// its type; one left out could keep a cycle from being collected.
int traverse(PyObject* self, visitproc visit, void* arg) {
    for (const Entry& field : kAll) Py_VISIT(as_controller(self)->fields.*field.member);
    Py_VISIT(Py_TYPE(self));
    return PyObject_VisitManagedDict(self, visit, arg);
}

// Py_CLEAR nulls the slot before dropping the reference, so code run by a destructor finds the
// attribute unset, not dangling. Deallocation uses this function too.
int clear(PyObject* self) {
    for (const Entry& field : kAll) Py_CLEAR(as_controller(self)->fields.*field.member);
    PyObject_ClearManagedDict(self);
    return 0;
}

// Offsets are measured on a probe object, as offsetof cannot take a pointer to member. The extra
// zeroed element ends the table.
std::array<PyMemberDef, kAll.size() + 1> members() {
    std::array<PyMemberDef, kAll.size() + 1> out{};
    Controller probe{};
    auto* base = reinterpret_cast<const char*>(&probe);
    for (std::size_t i = 0; i < kAll.size(); ++i) {
        auto* place = reinterpret_cast<const char*>(&(probe.fields.*kAll[i].member));
        // With Py_T_OBJECT_EX a null slot raises AttributeError. Flags of 0 leave the attribute
        // writable and deletable, so any field can become null later.
        out[i] = {kAll[i].text, Py_T_OBJECT_EX, static_cast<Py_ssize_t>(place - base), 0, nullptr};
    }
    return out;
}

}  // namespace

State::State(PyObject* self) : self_(self) {
    if (module_state.controller_class.unchanged_for(self))
        direct_ = &as_controller(self)->fields;
}

PyObject* get_state(PyObject* self, PyObject*) {
    return support::guarded([&] {
        nb::dict state;
        for (const Entry& field : kAll)
            if (PyObject* value = as_controller(self)->fields.*field.member)
                state[field.name()] = nb::handle(value);
        nb::object extra = check(PyObject_GenericGetDict(self, nullptr));
        check(PyDict_Update(state.ptr(), extra.ptr()));
        return nb::object(state);
    });
}

PyObject* set_state(PyObject* self, PyObject* state) {
    return support::guarded([&] {
        // Goes through setattr, so a subclass's own attribute handling applies; a failure midway
        // leaves the earlier items set.
        nb::object items = check(PyMapping_Items(state));
        for (nb::handle item : items) nb::setattr(self, item[0], item[1]);
        return nb::none();
    });
}

nb::object make_state_type(nb::handle module, const char* qualified_name, const PyType_Slot* slots) {
    static std::array<PyMemberDef, kAll.size() + 1> member_table = members();
    // Static because the type's descriptors keep pointing into this array.
    static PyGetSetDef getset[] = {
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static std::vector<PyType_Slot> all;
    all = {
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(support::heap_dealloc<clear>)},
        {Py_tp_members, member_table.data()},
        {Py_tp_getset, getset},
    };
    for (; slots->slot; ++slots) all.push_back(*slots);
    all.push_back({0, nullptr});
    static PyType_Spec spec;
    spec = {qualified_name, sizeof(Controller), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF,
            all.data()};
    nb::object type = check(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
    // A class without a docstring has None, where a PyType_Spec's signature-only
    // tp_doc leaves ""; the signature is still read from tp_doc.
    nb::setattr(type, "__doc__", nb::none());
    // Captured after `__doc__` is set, so that the finished class is the one recorded.
    module_state.controller_class.capture(type, module);
    module_state.module = nb::borrow(module).release().ptr();
    return type;
}

}  // namespace ostrel::pacing

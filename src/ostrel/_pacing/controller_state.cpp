#include "controller_state.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "support/errors.hpp"
#include "support/heap_types.hpp"
#include "support/self_methods.hpp"

namespace ostrel::pacing {

namespace {

namespace nb = nanobind;
using support::check;

constexpr int kFields = static_cast<int>(Field::count);

constexpr std::array<const char*, kFields> kNames = {
    "floor", "cap", "_clock", "_target", "_frozen", "_ref_goodput", "_best_target",
    "_wave_t0", "_wave_bytes", "_wave_parts", "_discard_next", "_samples", "trajectory",
};

struct Controller {
    PyObject_HEAD
    PyObject* fields[kFields];
};

Controller* as_controller(PyObject* self) { return reinterpret_cast<Controller*>(self); }

// Interned once; kept for the life of the process.
nb::handle field_name(Field field) {
    static const std::array<PyObject*, kFields> names = [] {
        std::array<PyObject*, kFields> out{};
        for (int i = 0; i < kFields; ++i) out[i] = check(PyUnicode_InternFromString(kNames[i])).release().ptr();
        return out;
    }();
    return names[static_cast<int>(field)];
}

// The class as made; while it is unmodified no descriptor can stand
// between a method and the storage.
support::ClassTag made;

int traverse(PyObject* self, visitproc visit, void* arg) {
    for (PyObject* value : as_controller(self)->fields) Py_VISIT(value);
    Py_VISIT(Py_TYPE(self));
    return PyObject_VisitManagedDict(self, visit, arg);
}

int clear(PyObject* self) {
    for (PyObject*& value : as_controller(self)->fields) Py_CLEAR(value);
    PyObject_ClearManagedDict(self);
    return 0;
}

std::array<PyMemberDef, kFields + 1> members() {
    std::array<PyMemberDef, kFields + 1> out{};
    for (int i = 0; i < kFields; ++i)
        out[i] = {kNames[i], Py_T_OBJECT_EX,
                  static_cast<Py_ssize_t>(offsetof(Controller, fields) + i * sizeof(PyObject*)), 0,
                  nullptr};
    return out;
}

}  // namespace

State::State(PyObject* self) : self_(self) {
    if (made.unchanged_for(self))
        direct_ = as_controller(self)->fields;
}

nb::object State::get(Field field) const {
    if (direct_) {
        if (PyObject* value = direct_[static_cast<int>(field)]) return nb::borrow(value);
    }
    return nb::getattr(self_, field_name(field));  // also raises the AttributeError
}

void State::set(Field field, nb::handle value) const {
    if (direct_)
        Py_XSETREF(direct_[static_cast<int>(field)], Py_NewRef(value.ptr()));
    else
        nb::setattr(self_, field_name(field), value);
}

PyTypeObject* controller_type() { return made.type; }

PyObject* get_state(PyObject* self, PyObject*) {
    return support::guarded([&] {
        nb::dict state;
        for (int i = 0; i < kFields; ++i)
            if (PyObject* value = as_controller(self)->fields[i]) state[field_name(Field(i))] = nb::handle(value);
        nb::object extra = check(PyObject_GenericGetDict(self, nullptr));
        check(PyDict_Update(state.ptr(), extra.ptr()));
        return nb::object(state);
    });
}

PyObject* set_state(PyObject* self, PyObject* state) {
    return support::guarded([&] {
        nb::object items = check(PyMapping_Items(state));
        for (nb::handle item : items) nb::setattr(self, item[0], item[1]);
        return nb::none();
    });
}

nb::object make_state_type(nb::handle module, const char* qualified_name, const PyType_Slot* slots) {
    static std::array<PyMemberDef, kFields + 1> member_table = members();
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
    // A class without a docstring has None, where a spec's signature-only
    // tp_doc leaves ""; the signature is still read from tp_doc.
    nb::setattr(type, "__doc__", nb::none());
    made.capture(type, module);
    return type;
}

}  // namespace ostrel::pacing

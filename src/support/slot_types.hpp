// Heap types whose instances behave like those of a Python class with
// `__slots__ = (<names>..., "__dict__")`, with weak references and, for
// callable types, a vectorcall entry.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "support/errors.hpp"
#include "support/heap_types.hpp"
#include "support/names.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// An instance of such a type. Its slots are listed once, by their Python
// names, from which the member table, `__slots__` and the accessors all
// come: `Wrapper::get<"_func">(self)`, `Wrapper::set<"_func">(self, value)`;
// a name that is not listed does not compile.
template <Literal... Names>
struct SlotObject {
    static constexpr std::size_t N = sizeof...(Names);
    static constexpr std::array<const char*, N> names{Names.text...};

    PyObject_HEAD
    vectorcallfunc vectorcall;  // null for types that are not callable
    PyObject* slots[N];

    template <Literal Name>
    static constexpr std::size_t index = index_of(names, Name.text);

    static SlotObject* of(PyObject* self) { return reinterpret_cast<SlotObject*>(self); }

    // The slot's value, borrowed; null when unset.
    template <Literal Name>
    static PyObject* peek(PyObject* self) { return of(self)->slots[index<Name>]; }

    // The slot's value; an unset slot raises AttributeError like a
    // `__slots__` member does.
    template <Literal Name>
    static nb::object get(PyObject* self) {
        if (PyObject* value = peek<Name>(self)) return nb::borrow(value);
        raise(PyExc_AttributeError, "'%.100s' object has no attribute '%s'",
              Py_TYPE(self)->tp_name, Name.text);
    }

    template <Literal Name>
    static void set(PyObject* self, nb::handle value) {
        Py_XSETREF(of(self)->slots[index<Name>], Py_NewRef(value.ptr()));
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        for (PyObject* value : of(self)->slots) Py_VISIT(value);
        Py_VISIT(Py_TYPE(self));
        return PyObject_VisitManagedDict(self, visit, arg);
    }

    static int clear(PyObject* self) {
        for (PyObject*& value : of(self)->slots) Py_CLEAR(value);
        PyObject_ClearManagedDict(self);
        return 0;
    }

    template <vectorcallfunc Call>
    static PyObject* new_callable(PyTypeObject* type, PyObject*, PyObject*) {
        PyObject* self = type->tp_alloc(type, 0);
        if (self) of(self)->vectorcall = Call;
        return self;
    }
};

// Makes the type of `Object` (a SlotObject) in `module`. `slots` holds the
// type's own entries (at least tp_init; tp_methods, tp_descr_get,
// tp_richcompare... as needed). A callable type passes its vectorcall
// function as `Call`. `__dict__` is the instance dictionary unless the type
// shows another through `get_dict` and `set_dict`. An instance whose C++
// state goes beyond its slots has the layout `Layout`, a struct derived from
// `Object` that adds that state, with its own traverse and clear.
// `more_flags` adds type flags (Py_TPFLAGS_METHOD_DESCRIPTOR).
template <class Object, vectorcallfunc Call = nullptr, class Layout = Object>
nb::object make_slot_type(nb::handle module, const char* qualified_name,
                          std::vector<PyType_Slot> slots,
                          getter get_dict = PyObject_GenericGetDict,
                          setter set_dict = PyObject_GenericSetDict,
                          unsigned long more_flags = 0) {
    constexpr std::size_t N = Object::N;
    // Compared as types: UBSan's null checks make `Call != nullptr` no
    // constant expression.
    constexpr bool callable = !std::is_same_v<std::integral_constant<vectorcallfunc, Call>,
                                              std::integral_constant<vectorcallfunc, nullptr>>;
    // The PyType_Spec and its tables are referred to by the type; kept for the process.
    auto* members = new std::vector<PyMemberDef>();
    for (std::size_t i = 0; i < N; ++i)
        members->push_back({Object::names[i], Py_T_OBJECT_EX,
                            static_cast<Py_ssize_t>(offsetof(Object, slots) + i * sizeof(PyObject*)),
                            0, nullptr});
    if constexpr (callable)
        members->push_back({"__vectorcalloffset__", Py_T_PYSSIZET,
                            static_cast<Py_ssize_t>(offsetof(Object, vectorcall)), Py_READONLY,
                            nullptr});
    members->push_back({nullptr, 0, 0, 0, nullptr});
    auto* dict_getset = new PyGetSetDef[2]{
        {"__dict__", get_dict, set_dict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    slots.push_back({Py_tp_members, members->data()});
    slots.push_back({Py_tp_getset, dict_getset});
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(Layout::traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(Layout::clear)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(heap_dealloc<Layout::clear>)});
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                          Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF | more_flags;
    if constexpr (callable) {
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(&Object::template new_callable<Call>)});
        slots.push_back({Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)});
        flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    } else {
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)});
    }
    slots.push_back({0, nullptr});
    auto* kept_slots = new std::vector<PyType_Slot>(std::move(slots));
    static_assert(std::is_base_of_v<Object, Layout>, "a layout extends its slots");
    auto* spec = new PyType_Spec{qualified_name, static_cast<int>(sizeof(Layout)), 0,
                                 static_cast<unsigned int>(flags), kept_slots->data()};
    nb::object type = check(PyType_FromModuleAndSpec(module.ptr(), spec, nullptr));

    nb::list slot_names;
    for (const char* slot_name : Object::names) slot_names.append(nb::str(slot_name));
    slot_names.append(nb::str("__dict__"));
    nb::setattr(type, "__slots__", nb::tuple(slot_names));
    return type;
}

}  // namespace ostrel::support

// The attributes of a DepthController, kept in the object itself.
#pragma once

#include <nanobind/nanobind.h>

#include "support/names.hpp"

namespace ostrel::pacing {

// The attributes a DepthController keeps in its own storage, in the order
// in which the constructor sets them: X(member, name in Python).
#define OSTREL_PACING_FIELDS(X)                                                            \
    X(floor, "floor") X(cap, "cap") X(clock, "_clock") X(target, "_target")                \
    X(frozen, "_frozen") X(ref_goodput, "_ref_goodput") X(best_target, "_best_target")     \
    X(wave_t0, "_wave_t0") X(wave_bytes, "_wave_bytes") X(wave_parts, "_wave_parts")       \
    X(discard_next, "_discard_next") X(samples, "_samples") X(trajectory, "trajectory")

struct Fields {
#define OSTREL_PACING_MEMBER(member, text) PyObject* member;
    OSTREL_PACING_FIELDS(OSTREL_PACING_MEMBER)
#undef OSTREL_PACING_MEMBER
};

// One attribute: its name in Python and its member of Fields.
template <support::Literal Name, PyObject* Fields::*Member>
struct Field {
    static constexpr const char* text = Name.text;
    static nanobind::handle name() { return support::name<Name>(); }
    static constexpr PyObject* Fields::*member = Member;
};

// `fields::floor`, ...: what State's get and set take.
namespace fields {
#define OSTREL_PACING_FIELD(member, text) inline constexpr Field<text, &Fields::member> member;
OSTREL_PACING_FIELDS(OSTREL_PACING_FIELD)
#undef OSTREL_PACING_FIELD
}  // namespace fields

// Each call of a controller method sees the attributes through a State:
// straight from the object's storage when it is a plain DepthController of
// an unmodified class, else through the attribute protocol, so subclasses
// and patched classes behave exactly as they would in Python.
class State {
public:
    explicit State(PyObject* self);

    template <class F>
    nanobind::object get(F) const {
        if (direct_)
            if (PyObject* value = direct_->*F::member) return nanobind::borrow(value);
        return nanobind::getattr(self_, F::name());  // also raises the AttributeError
    }

    template <class F>
    void set(F, nanobind::handle value) const {
        if (direct_)
            Py_XSETREF(direct_->*F::member, Py_NewRef(value.ptr()));
        else
            nanobind::setattr(self_, F::name(), value);
    }

private:
    PyObject* self_;
    Fields* direct_ = nullptr;
};

// `__getstate__` and `__setstate__`: the state is the attribute dictionary
// a plain class would pickle, in constructor order.
PyObject* get_state(PyObject* self, PyObject*);
PyObject* set_state(PyObject* self, PyObject* state);

// Makes the class: the storage, its attributes and collection, plus `slots`.
nanobind::object make_state_type(nanobind::handle module, const char* qualified_name,
                                 const PyType_Slot* slots);

}  // namespace ostrel::pacing

// The attributes of a DepthController, kept in the object itself.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::pacing {

// In the order in which the constructor sets them.
enum class Field : int {
    floor, cap, clock, target, frozen, ref_goodput, best_target,
    wave_t0, wave_bytes, wave_parts, discard_next, samples, trajectory,
    count
};

// Each call of a controller method sees the attributes through a State:
// straight from the object's storage when it is a plain DepthController of
// an unmodified class, else through the attribute protocol, so subclasses
// and patched classes behave exactly as they would in Python.
class State {
public:
    explicit State(PyObject* self);
    nanobind::object get(Field field) const;
    void set(Field field, nanobind::handle value) const;

private:
    PyObject* self_;
    PyObject** direct_ = nullptr;
};

// `__getstate__` and `__setstate__`: the state is the attribute dictionary
// a plain class would pickle, in constructor order.
PyObject* get_state(PyObject* self, PyObject*);
PyObject* set_state(PyObject* self, PyObject* state);

// The class as made by `make_state_type`.
PyTypeObject* controller_type();

// Makes the class: the storage, its attributes and collection, plus `slots`.
nanobind::object make_state_type(nanobind::handle module, const char* qualified_name,
                                 const PyType_Slot* slots);

}  // namespace ostrel::pacing

// Pieces of heap types made from a PyType_Spec.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::support {

// tp_dealloc of a garbage-collected heap type with weak references whose
// object references `Clear` drops (its tp_clear).
template <inquiry Clear>
void heap_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    Clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace ostrel::support

// The chunks of a handler's result, produced one at a time as the consumer
// asks for them, exactly as a generator would produce them: a text is its
// only chunk, an iterable gives each element (text as it is, anything else
// through `str()`), anything else gives its `str()`. Like a generator, the
// sequence ends for good after its first error, refuses to be re-entered,
// and turns a StopIteration raised inside into RuntimeError.

#include "prelude.hpp"
#include "chunks.hpp"

#include <utility>

#include "support/heap_types.hpp"

namespace ostrel::serve {

namespace {

struct Chunks {
    PyObject_HEAD
    PyObject* response;  // the handler's result, until the first request
    PyObject* iterator;  // iter(response), while an iterable is consumed
    bool started;
    bool running;
};

Chunks* as_chunks(PyObject* self) { return reinterpret_cast<Chunks*>(self); }

nb::object first_chunk(PyObject* self, Chunks* chunks) {
    chunks->started = true;
    nb::object response = nb::steal(std::exchange(chunks->response, nullptr));
    if (PyUnicode_Check(response.ptr())) return response;
    nb::handle module = PyType_GetModule(Py_TYPE(self));
    nb::object iterable = global(module, name<"Iterable">());
    int is_iterable = PyObject_IsInstance(response.ptr(), iterable.ptr());
    support::check(is_iterable);
    if (!is_iterable) return nb::str(response);
    chunks->iterator = check(PyObject_GetIter(response.ptr())).release().ptr();
    return nb::object();
}

// The next chunk, or a null object at the end.
nb::object produce(PyObject* self, Chunks* chunks) {
    try {
        if (!chunks->started) {
            nb::object only = first_chunk(self, chunks);
            if (only) return only;
        }
        if (!chunks->iterator) return nb::object();
        PyObject* element = PyIter_Next(chunks->iterator);
        if (!element) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::object();
        }
        nb::object chunk = nb::steal(element);
        return PyUnicode_Check(element) ? chunk : nb::str(chunk);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_StopIteration))
            nb::raise_from(e, PyExc_RuntimeError, "generator raised StopIteration");
        throw;
    }
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_chunks(self)->response);
    Py_VISIT(as_chunks(self)->iterator);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(as_chunks(self)->response);
    Py_CLEAR(as_chunks(self)->iterator);
    return 0;
}

PyObject* next_chunk(PyObject* self) {
    Chunks* chunks = as_chunks(self);
    if (chunks->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    chunks->running = true;
    PyObject* chunk = support::guarded([&] { return produce(self, chunks); });
    chunks->running = false;
    if (!chunk) {
        // Ended or failed: nothing more comes. Dropping the handler's objects
        // may run their finalizers, which must not see the pending error.
        PyObject* pending = PyErr_GetRaisedException();
        chunks->started = true;
        clear(self);
        PyErr_SetRaisedException(pending);
    }
    return chunk;
}

}  // namespace

void make_chunks_type(nb::handle module) {
    static PyType_Slot slots[] = {
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(next_chunk)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(support::heap_dealloc<clear>)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "ostrel.serve._ResponseChunks", sizeof(Chunks), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_MANAGED_WEAKREF,
        slots};
    module_state.chunks_type = reinterpret_cast<PyTypeObject*>(
        check(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr)).release().ptr());
}

nb::object new_chunks(nb::handle response) {
    PyTypeObject* type = module_state.chunks_type;
    nb::object self = check(type->tp_alloc(type, 0));
    as_chunks(self.ptr())->response = Py_NewRef(response.ptr());
    return self;
}

}  // namespace ostrel::serve

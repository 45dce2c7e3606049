// `_PickledPayload`: see pickled_payload.hpp. Not a name of the module: an
// upload makes one and hands it to the module's own upload paths; one that a
// program put in place of them receives `bytes(payload)`.
//
// Once an upload reads the pieces (hashing or sending them, threads of its
// own among the readers, with the GIL released) the payload is sealed:
// `write` then raises, so no piece moves or changes under a reader.

#include "prelude.hpp"
#include "upload/crc32c.hpp"
#include "upload/pickled_payload.hpp"
#include "parts.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/without_gil.hpp"

namespace ostrel::stowage {

namespace {

// What pickle hands to `write` whole (a payload of at least 64 KiB,
// FRAME_SIZE_TARGET) is kept by reference; anything smaller is joined with
// its neighbours.
constexpr Py_ssize_t kKeepFrom = 64 << 10;

// One written piece: an object whose buffer stays exported (its bytes
// cannot change or move meanwhile), or bytes copied here. The Py_buffer has
// a place of its own: an exporter may point into it (bytes point `shape`
// at `len`), so it must not move with the vector.
struct Piece {
    PyObject* owner = nullptr;
    std::unique_ptr<Py_buffer> view;
    std::string copied;

    Span span() const {
        if (owner) return {static_cast<const char*>(view->buf), view->len};
        return {copied.data(), static_cast<Py_ssize_t>(copied.size())};
    }
};

struct State {
    std::vector<Piece> pieces;
    Py_ssize_t size = 0;
    std::unique_ptr<SpanList> sealed;
    std::optional<std::uint32_t> hashed_crc;
    bool torn = false;
};

struct Payload {
    PyObject_HEAD
    State* state;
};

State& state_of(PyObject* self) { return *reinterpret_cast<Payload*>(self)->state; }

// A Py_buffer released on every way out unless handed on.
struct HeldBuffer {
    std::unique_ptr<Py_buffer> view = std::make_unique<Py_buffer>();
    bool held = false;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(view.get());
    }
};

// Whether `exporter` is of a standard type that can change its size, which
// it refuses with BufferError while its buffer is exported: a BytesIO's
// is its getbuffer() view's object, a BytesIO exporting none itself. A type
// whose module was never imported has no instances to test for.
bool resizable(PyObject* exporter) {
    if (PyByteArray_Check(exporter) ||
        PyObject_TypeCheck(exporter, module_state.bytes_io_buffer_type))
        return true;
    static constexpr std::pair<const char*, const char*> kinds[] = {
        {"array", "array"}, {"mmap", "mmap"}};
    for (auto [module_name, type_name] : kinds) {
        nb::object module = nb::steal(PyImport_GetModule(nb::str(module_name).ptr()));
        if (!module.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        nb::object type = support::optional_attr(module, nb::str(type_name));
        if (type.is_valid() && PyType_Check(type.ptr()) &&
            support::instance_of(exporter, type))
            return true;
    }
    return false;
}

// Objects whose exported bytes no resize moves: bytes are immutable, and a
// PickleBuffer is what an object's reducer hands over for pickling (numpy's
// arrays do). A bytearray, or a PickleBuffer over one (its `view.obj`, seen
// through memoryviews), or any other writer's buffer is copied, as
// io.BytesIO copies it: keeping it exported would make a program's resize
// of it fail with BufferError.
bool kept_by_reference(PyObject* data, const Py_buffer& view) {
    if (PyBytes_Check(data)) return true;
    if (!PyPickleBuffer_Check(data)) return false;
    PyObject* exporter = view.obj;
    while (exporter && PyMemoryView_Check(exporter)) exporter = PyMemoryView_GET_BASE(exporter);
    return !exporter || !resizable(exporter);
}

PyObject* write(PyObject* self, PyObject* data) {
    return support::guarded([&]() -> nb::object {
        State& s = state_of(self);
        if (s.sealed)
            support::raise(PyExc_ValueError, "the payload is complete: it takes no more writes");
        HeldBuffer held;
        check(PyObject_GetBuffer(data, held.view.get(), PyBUF_FULL_RO));
        held.held = true;
        if (!PyBuffer_IsContiguous(held.view.get(), 'A'))
            support::raise(PyExc_BufferError, "a written buffer must be contiguous");
        Py_ssize_t n = held.view->len;
        if (n >= kKeepFrom && kept_by_reference(data, *held.view)) {
            Piece& piece = s.pieces.emplace_back();
            piece.owner = Py_NewRef(data);
            piece.view = std::move(held.view);
            held.held = false;
        } else if (n > 0) {
            if (s.pieces.empty() || s.pieces.back().owner) s.pieces.emplace_back();
            s.pieces.back().copied.append(static_cast<const char*>(held.view->buf),
                                          static_cast<std::size_t>(n));
        }
        s.size += n;
        return check(PyLong_FromSsize_t(n));
    });
}

const SpanList& seal(State& s) {
    if (!s.sealed) {
        std::vector<Span> spans;
        spans.reserve(s.pieces.size());
        for (const Piece& piece : s.pieces)
            if (piece.span().size) spans.push_back(piece.span());
        s.sealed = std::make_unique<SpanList>(std::move(spans));
    }
    return *s.sealed;
}

Py_ssize_t length(PyObject* self) { return state_of(self).size; }

// The joined bytes are a copy taken now: for a hashed payload they are
// checked in the same pass, as the bytes an upload sends are.
PyObject* to_bytes(PyObject* self, PyObject*) {
    return support::guarded([&]() -> nb::object {
        State& s = state_of(self);
        const SpanList& spans = seal(s);
        nb::object out = check(PyBytes_FromStringAndSize(nullptr, spans.size()));
        char* into = PyBytes_AS_STRING(out.ptr());
        std::uint32_t crc = support::without_gil_for(spans.size(), [&] {
            if (s.hashed_crc) return copy_crc32c(spans, 0, spans.size(), into, 0);
            spans.copy(0, spans.size(), into);
            return std::uint32_t{0};
        });
        if (s.hashed_crc && crc != *s.hashed_crc) s.torn = true;
        return out;
    });
}

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "_PickledPayload() takes no arguments");
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* payload = reinterpret_cast<Payload*>(self);
    payload->state = new (std::nothrow) State();
    if (!payload->state) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (State* s = reinterpret_cast<Payload*>(self)->state) {
        for (Piece& piece : s->pieces) {
            if (!piece.owner) continue;
            PyBuffer_Release(piece.view.get());
            Py_DECREF(piece.owner);
        }
        delete s;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef methods[] = {
    {"write", write, METH_O,
     "write(data)\n--\n\nAppends the bytes of data; returns their count."},
    {"__bytes__", to_bytes, METH_NOARGS,
     "__bytes__()\n--\n\nThe whole payload, joined; it takes no more writes."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(length)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>(
        "A pickled payload in the pieces it was written in: large buffers kept by\n"
        "reference, small writes joined. A file for cloudpickle.dump().")},
    {0, nullptr}};

PyType_Spec spec = {"ostrel.stowage._PickledPayload", sizeof(Payload), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

nb::object new_pickled_payload() {
    return check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(module_state.payload_type)));
}

bool is_pickled_payload(nb::handle data) {
    return Py_IS_TYPE(data.ptr(), module_state.payload_type);
}

nb::object as_bytes(nb::handle data) {
    if (!is_pickled_payload(data)) return nb::borrow(data);
    return check(PyObject_Bytes(data.ptr()));
}

PayloadBytes payload_bytes(nb::handle data) {
    if (is_pickled_payload(data)) return {nb::borrow(data), seal(state_of(data.ptr()))};
    nb::object view = read_only_view(data);
    const Py_buffer* buffer = PyMemoryView_GET_BUFFER(view.ptr());
    if (!PyBuffer_IsContiguous(buffer, 'C'))
        support::raise(PyExc_ValueError, "a payload must be contiguous bytes");
    return {view, SpanList({{static_cast<const char*>(buffer->buf), buffer->len}})};
}

void record_hashed_crc(nb::handle payload, std::uint32_t crc) {
    if (is_pickled_payload(payload)) state_of(payload.ptr()).hashed_crc = crc;
}

std::optional<std::uint32_t> hashed_crc(nb::handle data) {
    if (!is_pickled_payload(data)) return std::nullopt;
    return state_of(data.ptr()).hashed_crc;
}

void mark_torn(nb::handle data) {
    if (is_pickled_payload(data)) state_of(data.ptr()).torn = true;
}

bool is_torn(nb::handle data) {
    return is_pickled_payload(data) && state_of(data.ptr()).torn;
}

void add_pickled_payload_type(nb::handle module) {
    PyObject* type = PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr);
    if (!type) throw nb::python_error();
    module_state.payload_type = reinterpret_cast<PyTypeObject*>(type);
    // io is loaded with the interpreter's standard streams.
    nb::object view = py_method(nb::getattr(import("io"), "BytesIO")(), name<"getbuffer">());
    module_state.bytes_io_buffer_type = Py_TYPE(PyMemoryView_GET_BASE(view.ptr()));
    Py_INCREF(module_state.bytes_io_buffer_type);
    py_method(view, name<"release">());
}

}  // namespace ostrel::stowage

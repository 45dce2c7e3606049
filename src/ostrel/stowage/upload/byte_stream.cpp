// `_stream_bytes` and the sliced bodies of payload PUTs: one iterator type.
// A pickled payload's pieces, or a contiguous byte buffer, are cut with
// memcpy, the GIL released for large chunks; any other buffer (items wider
// than a byte, strides) is cut the way `bytes(memoryview(data)[i:i + n])`
// cuts it.

#include "prelude.hpp"
#include "upload/byte_stream.hpp"
#include "upload/crc32c.hpp"
#include "upload/digests.hpp"
#include "parts.hpp"
#include "upload/pickled_payload.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "support/signature.hpp"
#include "support/without_gil.hpp"

namespace ostrel::stowage {

namespace {

constexpr Py_ssize_t kPutSlice = 1 << 20;

struct Stream {
    PyObject_HEAD
    PyObject* data;         // what the bytes belong to: kept until the end
    PyObject* on_progress;  // null for none
    PyObject* chunk_size;
    PyObject* view;         // memoryview(data) of a buffer, from the first request
    Py_buffer buffer;       // its bytes, when they are contiguous single bytes
    bool buffer_held;
    SpanList* bytes;        // the bytes handed out, when readable directly; else null
    bool started;
    bool finished;
    bool report_due;
    Py_ssize_t step, total, sent, offset;
    std::thread* hasher;    // part bodies: the MD5 of the part, made meanwhile
    char md5[32];           // hex
    bool md5_ok;
    bool checking;          // over a hashed payload: `crc` is taken
    std::uint32_t crc;      // CRC-32C of the bytes handed out so far
};

Stream* of(PyObject* self) { return reinterpret_cast<Stream*>(self); }

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(of(self)->data);
    Py_VISIT(of(self)->on_progress);
    Py_VISIT(of(self)->chunk_size);
    Py_VISIT(of(self)->view);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Waits for the hasher, which reads the buffer. With `release_gil` the wait
// lets other threads run; never so from the garbage collector's clear or a
// deallocation, where another thread must not run meanwhile.
void join_hasher(Stream* s, bool release_gil) {
    if (!s->hasher || !s->hasher->joinable()) return;
    if (!release_gil) return s->hasher->join();
    support::without_gil([&] {
        s->hasher->join();
        return 0;
    });
}

// Drops the stream's references, after its hasher is done with the bytes.
void release(Stream* s, bool release_gil) {
    join_hasher(s, release_gil);
    delete s->bytes;
    s->bytes = nullptr;
    if (s->buffer_held) {
        PyBuffer_Release(&s->buffer);
        s->buffer_held = false;
    }
    Py_CLEAR(s->data);
    Py_CLEAR(s->on_progress);
    Py_CLEAR(s->chunk_size);
    Py_CLEAR(s->view);
}

int clear(PyObject* self) {
    release(of(self), false);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    delete of(self)->hasher;
    type->tp_free(self);
    Py_DECREF(type);
}

// total = len(data); its bytes, or a view of data; the step as `range()`
// takes it.
void start(Stream* s) {
    s->started = true;
    s->total = support::length(s->data);
    if (!is_pickled_payload(s->data))
        s->view = check(PyMemoryView_FromObject(s->data)).release().ptr();
    s->step = PyNumber_AsSsize_t(check(PyNumber_Index(s->chunk_size)).ptr(), PyExc_OverflowError);
    if (s->step == -1 && PyErr_Occurred()) throw nb::python_error();
    if (s->step == 0) support::raise(PyExc_ValueError, "range() arg 3 must not be zero");
    if (!s->view) {
        s->bytes = new SpanList(payload_bytes(s->data).bytes);
        s->checking = hashed_crc(s->data).has_value();
        return;
    }
    Py_buffer* b = PyMemoryView_GET_BUFFER(s->view);
    if (b->itemsize == 1 && PyBuffer_IsContiguous(b, 'C') && b->len == s->total) {
        check(PyObject_GetBuffer(s->view, &s->buffer, PyBUF_SIMPLE));
        s->buffer_held = true;
        s->bytes = new SpanList({{static_cast<const char*>(s->buffer.buf), s->buffer.len}});
    }
}

// A chunk that spans several pieces is joined here: the one copy of its
// bytes that sending makes, and the bytes the check takes.
nb::object cut(Stream* s, Py_ssize_t from, Py_ssize_t to) {
    if (!s->bytes) {
        nb::object slice = check(PySequence_GetSlice(s->view, from, to));
        return check(PyBytes_FromObject(slice.ptr()));
    }
    Py_ssize_t n = to - from;
    nb::object chunk = check(PyBytes_FromStringAndSize(nullptr, n));
    char* dst = PyBytes_AS_STRING(chunk.ptr());
    support::without_gil_for(n, [&] {
        if (s->checking)
            s->crc = copy_crc32c(*s->bytes, from, n, dst, s->crc);
        else
            s->bytes->copy(from, n, dst);
        return 0;
    });
    return chunk;
}

// MD5 of the bytes on a thread of its own, touching no Python object; the
// stream keeps them until the thread is joined.
void start_hasher(Stream* s) {
    const SpanList* bytes = s->bytes;
    s->hasher = new std::thread([s, bytes] {
        std::optional<std::string> hex = hex_digest(EVP_md5(), *bytes);
        s->md5_ok = hex && hex->size() == sizeof s->md5;
        if (s->md5_ok) std::memcpy(s->md5, hex->data(), sizeof s->md5);
    });
}

void report(Stream* s) {
    s->report_due = false;
    if (!s->on_progress) return;
    nb::object args = nb::make_tuple(s->sent, s->total);
    support::ignoring_exceptions([&] { support::apply(s->on_progress, args); });
}

PyObject* next(PyObject* self) {
    Stream* s = of(self);
    if (s->finished) return nullptr;
    PyObject* result = support::guarded([&]() -> nb::object {
        if (!s->started) start(s);
        if (s->report_due) report(s);
        if (s->step < 0 || s->offset >= s->total) {
            // The payload's bytes are no longer needed: let them go now, not
            // when a reference cycle around the request is collected.
            release(s, true);
            return nb::object();
        }
        Py_ssize_t to = s->offset + std::min(s->step, s->total - s->offset);
        nb::object chunk = cut(s, s->offset, to);
        s->sent += to - s->offset;
        s->offset = to;
        s->report_due = true;
        return chunk;
    });
    // The end, or an error: either way the stream is done, as a generator is.
    if (!result) s->finished = true;
    return result;
}

PyObject* close(PyObject* self, PyObject*) {
    of(self)->finished = true;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"close", close, METH_NOARGS, "close()\n--\n\nEnds the stream; no further reports."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {Py_tp_methods, methods},
    {0, nullptr}};

PyType_Spec spec = {"ostrel.stowage._ByteStream", sizeof(Stream), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                        Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

}  // namespace

nb::object stream_bytes(nb::handle, nb::handle data, nb::handle on_progress,
                        nb::handle chunk_size) {
    return byte_stream(data, on_progress, chunk_size);
}

nb::object byte_stream(nb::handle data, nb::handle on_progress, nb::handle chunk_size) {
    Stream* s = PyObject_GC_New(Stream, module_state.stream_type);
    if (!s) throw nb::python_error();
    s->data = Py_NewRef(data.ptr());
    s->on_progress = on_progress.is_none() ? nullptr : Py_NewRef(on_progress.ptr());
    s->chunk_size = Py_NewRef(chunk_size.ptr());
    s->view = nullptr;
    s->bytes = nullptr;
    s->buffer_held = s->started = s->finished = s->report_due = false;
    s->step = s->total = s->sent = s->offset = 0;
    s->hasher = nullptr;
    s->md5_ok = false;
    s->checking = false;
    s->crc = 0;
    PyObject_GC_Track(s);
    return nb::steal(reinterpret_cast<PyObject*>(s));
}

nb::object put_body(nb::handle data) {
    nb::object step = nb::int_(kPutSlice);
    return byte_stream(is_pickled_payload(data) ? nb::borrow(data) : read_only_view(data),
                       nb::none(), step);
}

nb::object part_body(nb::handle owner, const SpanList& part) {
    nb::object step = nb::int_(kPutSlice);
    nb::object body = byte_stream(owner, nb::none(), step);
    Stream* s = of(body.ptr());
    s->started = true;
    s->step = kPutSlice;
    s->total = part.size();
    s->bytes = new SpanList(part);
    s->checking = hashed_crc(owner).has_value();
    start_hasher(s);
    return body;
}

std::optional<std::uint32_t> sent_crc(nb::handle body) {
    if (!Py_IS_TYPE(body.ptr(), module_state.stream_type)) return std::nullopt;
    Stream* s = of(body.ptr());
    if (!s->checking || !s->started || s->offset != s->total) return std::nullopt;
    return s->crc;
}

nb::object part_md5(nb::handle body) {
    Stream* s = of(body.ptr());
    join_hasher(s, true);
    if (!s->hasher || !s->md5_ok) support::raise(PyExc_RuntimeError, "MD5 digest failed");
    return nb::str(s->md5, sizeof s->md5);
}

PyMethodDef stream_functions[] = {
    OSTREL_SIGNED(StreamBytes),
    {nullptr, nullptr, 0, nullptr}};

void add_byte_stream_type(nb::handle module) {
    PyObject* type = PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr);
    if (!type) throw nb::python_error();
    module_state.stream_type = reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace ostrel::stowage

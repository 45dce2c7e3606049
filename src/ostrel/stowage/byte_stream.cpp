// `_stream_bytes` and the sliced bodies of payload PUTs: one iterator type.
// A contiguous byte buffer is cut with memcpy, the GIL released for large
// chunks; any other buffer (items wider than a byte, strides) is cut the way
// `bytes(memoryview(data)[i:i + n])` cuts it.

#include "prelude.hpp"
#include "byte_stream.hpp"
#include "parts.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include "support/signature.hpp"
#include "support/without_gil.hpp"

namespace ostrel::stowage {

namespace {

constexpr Py_ssize_t kPutSlice = 1 << 20;
constexpr Py_ssize_t kReleaseGilFrom = 64 << 10;

struct Stream {
    PyObject_HEAD
    PyObject* data;
    PyObject* on_progress;  // null for none
    PyObject* chunk_size;
    PyObject* view;         // memoryview(data), from the first request
    Py_buffer buffer;       // its bytes, when plain and contiguous
    bool plain;
    bool finished;
    bool report_due;
    Py_ssize_t step, total, sent, offset;
    std::thread* hasher;    // part bodies: the MD5 of the part, made meanwhile
    unsigned char md5[16];
    bool md5_ok;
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

// Drops the stream's references, after its hasher is done with the buffer.
void release(Stream* s, bool release_gil) {
    join_hasher(s, release_gil);
    if (s->plain) {
        PyBuffer_Release(&s->buffer);
        s->plain = false;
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

// total = len(data); a view of data; the step as `range()` takes it.
void start(Stream* s) {
    s->total = support::length(s->data);
    s->view = check(PyMemoryView_FromObject(s->data)).release().ptr();
    s->step = PyNumber_AsSsize_t(check(PyNumber_Index(s->chunk_size)).ptr(), PyExc_OverflowError);
    if (s->step == -1 && PyErr_Occurred()) throw nb::python_error();
    if (s->step == 0) support::raise(PyExc_ValueError, "range() arg 3 must not be zero");
    Py_buffer* b = PyMemoryView_GET_BUFFER(s->view);
    if (b->itemsize == 1 && PyBuffer_IsContiguous(b, 'C') && b->len == s->total) {
        check(PyObject_GetBuffer(s->view, &s->buffer, PyBUF_SIMPLE));
        s->plain = true;
    }
}

// `work` on the bytes, with the GIL released when they are many.
template <class Work>
void on_bytes(Py_ssize_t n, Work&& work) {
    if (n < kReleaseGilFrom) return work();
    support::without_gil([&] {
        work();
        return 0;
    });
}

nb::object cut(Stream* s, Py_ssize_t from, Py_ssize_t to) {
    if (!s->plain) {
        nb::object slice = check(PySequence_GetSlice(s->view, from, to));
        return check(PyBytes_FromObject(slice.ptr()));
    }
    Py_ssize_t n = to - from;
    nb::object chunk = check(PyBytes_FromStringAndSize(nullptr, n));
    char* dst = PyBytes_AS_STRING(chunk.ptr());
    const char* src = static_cast<const char*>(s->buffer.buf) + from;
    on_bytes(n, [&] { std::memcpy(dst, src, static_cast<std::size_t>(n)); });
    return chunk;
}

// MD5 of the buffer on a thread of its own, touching no Python object; the
// stream keeps the buffer until the thread is joined.
void start_hasher(Stream* s) {
    const auto* data = static_cast<const unsigned char*>(s->buffer.buf);
    std::size_t n = static_cast<std::size_t>(s->buffer.len);
    s->hasher = new std::thread([s, data, n] {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        unsigned int length = 0;
        s->md5_ok = md && EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(md.get(), data, n) == 1 &&
                    EVP_DigestFinal_ex(md.get(), s->md5, &length) == 1 && length == 16;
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
        if (!s->view) start(s);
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

nb::object stream_bytes(nb::handle, nb::handle data, nb::handle on_progress,
                        nb::handle chunk_size) {
    return byte_stream(data, on_progress, chunk_size);
}

}  // namespace

nb::object byte_stream(nb::handle data, nb::handle on_progress, nb::handle chunk_size) {
    Stream* s = PyObject_GC_New(Stream, module_state.stream_type);
    if (!s) throw nb::python_error();
    s->data = Py_NewRef(data.ptr());
    s->on_progress = on_progress.is_none() ? nullptr : Py_NewRef(on_progress.ptr());
    s->chunk_size = Py_NewRef(chunk_size.ptr());
    s->view = nullptr;
    s->plain = s->finished = s->report_due = false;
    s->step = s->total = s->sent = s->offset = 0;
    s->hasher = nullptr;
    s->md5_ok = false;
    PyObject_GC_Track(s);
    return nb::steal(reinterpret_cast<PyObject*>(s));
}

nb::object put_body(nb::handle data) {
    nb::object step = nb::int_(kPutSlice);
    return byte_stream(read_only_view(data), nb::none(), step);
}

nb::object part_body(nb::handle payload, Py_ssize_t offset, Py_ssize_t length) {
    nb::object part = check(PySequence_GetSlice(payload.ptr(), offset, offset + length));
    nb::object step = nb::int_(kPutSlice);
    nb::object body = byte_stream(part, nb::none(), step);
    Stream* s = of(body.ptr());
    start(s);
    if (!s->plain) support::raise(PyExc_ValueError, "a part must be contiguous bytes");
    start_hasher(s);
    return body;
}

nb::object part_md5(nb::handle body) {
    Stream* s = of(body.ptr());
    join_hasher(s, true);
    if (!s->hasher || !s->md5_ok) support::raise(PyExc_RuntimeError, "MD5 digest failed");
    static constexpr char digits[] = "0123456789abcdef";
    char hex[32];
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = digits[s->md5[i] >> 4];
        hex[2 * i + 1] = digits[s->md5[i] & 0xF];
    }
    return nb::str(hex, 32);
}

PyMethodDef stream_functions[] = {
    OSTREL_DEF(stream_bytes, "_stream_bytes", "data, on_progress=None, chunk_size=262144"),
    {nullptr, nullptr, 0, nullptr}};

void add_byte_stream_type(nb::handle module) {
    PyObject* type = PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr);
    if (!type) throw nb::python_error();
    module_state.stream_type = reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace ostrel::stowage

// A payload handed out in chunks, for streamed request bodies.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::stowage {

// An iterator of `bytes` copies of consecutive slices of `data` (a
// bytes-like object), each at most `chunk_size` long. When the consumer asks
// for the item after a chunk, `on_progress(sent, total)` (unless None) hears
// the bytes handed out so far; its `Exception`s are ignored. Nothing is read
// before the first request.
nanobind::object byte_stream(nanobind::handle data, nanobind::handle on_progress,
                             nanobind::handle chunk_size);

// The body of a payload PUT: chunks of at most 1 MiB of a read-only view of
// `data`, no progress. httpx's writer copies the rest of a whole `bytes` body
// after every socket send; slices keep a large PUT at wire speed, and with
// "Content-Length" set the request is the same on the wire.
nanobind::object put_body(nanobind::handle data);

// The body of one part PUT: `length` bytes of `payload` (a read-only
// contiguous memoryview) from `offset`, in 1 MiB copies made with the GIL
// released. A thread of its own hashes (MD5) the part meanwhile, so that
// hashing overlaps with sending.
nanobind::object part_body(nanobind::handle payload, Py_ssize_t offset, Py_ssize_t length);

// The hex MD5 of a part body's bytes, once its hasher is done.
nanobind::object part_md5(nanobind::handle body);

}  // namespace ostrel::stowage

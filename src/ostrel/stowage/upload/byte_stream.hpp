// A payload handed out in chunks, for streamed request bodies.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "support/signature.hpp"
#include "upload/spans.hpp"

namespace ostrel::stowage {

// An iterator of `bytes` copies of consecutive slices of `data` (a
// bytes-like object or a pickled payload), each at most `chunk_size` long.
// When the consumer asks for the item after a chunk, `on_progress(sent,
// total)` (unless None) hears the bytes handed out so far; its `Exception`s
// are ignored. Nothing is read before the first request. Over a payload
// that `_upload` hashed it takes the CRC-32C of its copies as it makes
// them (sent_crc).
nanobind::object byte_stream(nanobind::handle data, nanobind::handle on_progress,
                             nanobind::handle chunk_size);


// `_stream_bytes`: byte_stream() as the module's function.
nanobind::object stream_bytes(nanobind::handle module, nanobind::handle data,
                              nanobind::handle on_progress, nanobind::handle chunk_size);
using StreamBytes = support::Signed<"_stream_bytes", "data, on_progress=None, chunk_size=262144",
                                    stream_bytes>;

// The body of a payload PUT: chunks of at most 1 MiB of a pickled payload,
// or of a read-only view of any other `data`, no progress. httpx's writer
// copies the rest of a whole `bytes` body after every socket send; slices
// keep a large PUT at wire speed, and with "Content-Length" set the request
// is the same on the wire. (A slice handed over as a memoryview would be
// copied by h11 all the same: it joins what it sends into `bytes`.)
nanobind::object put_body(nanobind::handle data);

// The body of one part PUT: the bytes of `part`, which `owner` keeps alive,
// in 1 MiB copies made with the GIL released. A thread of its own hashes
// (MD5) the part meanwhile, so that hashing overlaps with sending.
nanobind::object part_body(nanobind::handle owner, const SpanList& part);

// The hex MD5 of a part body's bytes, once its hasher is done.
nanobind::object part_md5(nanobind::handle body);

// The CRC-32C of the bytes a stream of the module's handed out, once it
// handed out every byte of a hashed payload (pickled_payload.hpp); else
// none.
std::optional<std::uint32_t> sent_crc(nanobind::handle body);

}  // namespace ostrel::stowage

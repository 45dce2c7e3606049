// A payload as cloudpickle writes it, kept in the pieces it was written in,
// and the bytes an upload path sends, whichever form they come in.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "upload/spans.hpp"

namespace ostrel::stowage {

// A new, empty `_PickledPayload`: a file for `cloudpickle.dump`. The
// pickler hands a large bytes object or PickleBuffer (a numpy array's data)
// straight to `write`; the payload keeps it by reference, its buffer
// exported, so pickling copies none of it. Small writes are joined, and so
// is the buffer of an exporter that may be resized (a bytearray, also
// inside a PickleBuffer). The bytes equal what `cloudpickle.dumps` gives
// for the same object and protocol. Python sees `write(data)`, `len()` and
// `bytes()`.
nanobind::object new_pickled_payload();

bool is_pickled_payload(nanobind::handle data);

// `data` itself, or a pickled payload's bytes joined: what code other than
// the module's own receives.
nanobind::object as_bytes(nanobind::handle data);

// The bytes of an upload: `owner` keeps the memory of `bytes` alive.
struct PayloadBytes {
    nanobind::object owner;
    SpanList bytes;
};

// A `_PickledPayload`'s pieces, after which it takes no more writes; any
// other bytes-like object as one read-only contiguous view (ValueError when
// it is not contiguous).
PayloadBytes payload_bytes(nanobind::handle data);

// The CRC-32C that `_upload` took of a payload's bytes with their content
// hash (digests.hpp), which the bytes an upload of it sends must have (the
// pieces kept by reference may be changed by the program meanwhile). None
// for anything but a payload so recorded.
void record_hashed_crc(nanobind::handle payload, std::uint32_t crc);
std::optional<std::uint32_t> hashed_crc(nanobind::handle data);

// A payload that changed while it was uploaded: marked by the upload path
// that found the bytes it sent were not those hashed (and dropped what it
// stored), and by a join (`bytes()`) whose bytes are not; `_upload` then
// tries no further path and uploads anew. Never for anything but a payload.
void mark_torn(nanobind::handle data);
bool is_torn(nanobind::handle data);

}  // namespace ostrel::stowage

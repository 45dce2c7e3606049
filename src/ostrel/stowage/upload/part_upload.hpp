// One part of a multipart upload: cut, hashed, sent with retries and its
// ETag checked, on a worker thread of the upload's pool.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "upload/spans.hpp"

namespace ostrel::stowage {

// What the parts of one upload share. `bytes` are the serialised payload,
// which `payload` keeps alive; `size` and `part_size` give every part's
// place in it.
struct PartPlan {
    nanobind::object module;
    nanobind::object payload;   // a pickled payload, or a read-only memoryview
    SpanList bytes;
    nanobind::object transfer;  // the upload's httpx.Client
    nanobind::object lock;      // threading.Lock over `warned_nonhex`
    Py_ssize_t size = 0;
    Py_ssize_t part_size = 0;   // at most max(size, 1): only the last part is shorter
    bool warned_nonhex = false;
    // Per part, the CRC-32C of the bytes its stored attempt sent, when the
    // payload was hashed (sent_check.hpp). Each part's own worker writes
    // its entry, the GIL held; the upload reads them after the workers end.
    std::vector<std::optional<std::uint32_t>> sent;
    // The plan's part count, ceil(size / part_size) and at least one: an
    // entry of `sent` each.
    Py_ssize_t parts() const { return static_cast<Py_ssize_t>(sent.size()); }
    // Set when the upload is given up: a failed attempt is then final. The
    // GIL guards it.
    bool given_up = false;
};

// `_put_part(pn, url)` bound to a new plan, which it keeps alive; `plan`
// receives the plan's address for the upload's own use.
nanobind::object make_put_part(PartPlan init, PartPlan*& plan);

// The bytes of part `pn` (1-based); ValueError for a number the plan does
// not hold.
Py_ssize_t part_length(const PartPlan& plan, Py_ssize_t pn);

// The CRC-32C of the bytes the stored parts sent, joined in part order;
// none when a part's is unknown.
std::optional<std::uint32_t> parts_sent_crc(const PartPlan& plan);

// Whether an ETag can be compared with an MD5 digest: 32 hexadecimal digits
// in either case.
bool is_hex_md5(nanobind::handle etag);

}  // namespace ostrel::stowage

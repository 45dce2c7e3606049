// Digests of a payload's spans, with OpenSSL: the bytes are read in place,
// whether one buffer or many.
#pragma once

#include <nanobind/nanobind.h>

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "upload/spans.hpp"

namespace ostrel::stowage {

// The hex digest of the bytes, or nothing when OpenSSL fails. Touches no
// Python object: runs with the GIL released.
std::optional<std::string> hex_digest(const EVP_MD* kind, const SpanList& bytes);

// What `_upload` takes of a payload: its SHA-256 as hashlib's hexdigest()
// gives it (a str) and its CRC-32C, the value the bytes an upload sends
// must have (crc32c.hpp).
struct ContentDigest {
    nanobind::object sha256;
    std::uint32_t crc;
};

// Both digests over one copy of the bytes: each block is copied once and
// both are taken from the copy, so that a block another thread changes
// meanwhile cannot give the two digests different bytes (either way round,
// an upload would then store bytes other than the content hash names). A
// thread of its own hashes (SHA-256) while this one copies the next blocks
// and takes their CRC; the GIL is released while a large payload is read.
ContentDigest content_digest(const SpanList& bytes);

}  // namespace ostrel::stowage

// MD5 and SHA-256 over a payload's spans, with OpenSSL: the bytes are read
// in place, whether one buffer or many.
#pragma once

#include <nanobind/nanobind.h>

#include <openssl/evp.h>

#include <optional>
#include <string>

#include "upload/spans.hpp"

namespace ostrel::stowage {

// The hex digest of the bytes, or nothing when OpenSSL fails. Touches no
// Python object: runs with the GIL released.
std::optional<std::string> hex_digest(const EVP_MD* kind, const SpanList& bytes);

// The SHA-256 hex digest as a str, as hashlib's hexdigest() gives it; the
// GIL is released while a large payload is hashed.
nanobind::object sha256_hex(const SpanList& bytes);

}  // namespace ostrel::stowage

// CRC-32C (Castagnoli), the check that tells whether an upload sent the
// bytes `_upload` hashed. Unlike SHA-256 it combines: the CRCs of pieces
// sent apart, in parallel parts or in chunks of any size, give the CRC of
// the whole, so every path can check what it sent against the one value
// taken with the content hash. It catches an argument changed under an
// upload (a program's other thread writing to its array); it is no defence
// against a forger, which the download's SHA-256 check is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upload/spans.hpp"

namespace ostrel::stowage {

// The CRC-32C of `crc`'s bytes followed by `data[0, n)`; 0 for no bytes.
// Hardware instructions where the processor has them. Touches no Python
// object.
std::uint32_t crc32c(std::uint32_t crc, const char* data, std::size_t n);

// The CRC-32C of A followed by B, from crc(A), crc(B) and B's length.
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

// Copies the bytes [from, from + n) of `bytes` to `out` and returns `crc`
// extended by them, each piece read again while the copy has it in the
// cache: the check costs no second pass over memory.
std::uint32_t copy_crc32c(const SpanList& bytes, Py_ssize_t from, Py_ssize_t n, char* out,
                          std::uint32_t crc);

}  // namespace ostrel::stowage

// The check that an upload stored the bytes `_upload` hashed.
//
// A payload keeps large buffers (an array's data) where the program has
// them, and another thread of the program may write to them while they are
// uploaded: the store would then hold bytes other than those the content
// hash names, and the upload cache would hand that key to every later call
// with the original content, whose download then fails its digest check.
// So `_upload` takes a CRC-32C of the payload with its content hash, each
// path takes the CRC of the copies it sends, and before a key is handed out
// the two are compared; on a difference the path drops what it stored (the
// key deleted, a multipart upload aborted) and gives no key, and `_upload`
// uploads the argument anew.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

namespace ostrel::stowage {

// Whether the bytes a path sent of `serialized`, whose CRC-32C is `sent`,
// are those `_upload` hashed (true when it hashed nothing: bytes handed to
// a path directly). When not, or when it cannot tell (`sent` is none), it
// logs at debug level, marks the payload torn and gives false: the path
// then drops what it stored under `data_key`.
bool sent_as_hashed(nanobind::handle module, nanobind::handle serialized,
                    std::optional<std::uint32_t> sent, nanobind::handle data_key);

// `sent_as_hashed`, with `data_key` deleted from the store when it gives
// false: the check of a path that stored the payload under one key (a
// multipart upload aborts instead).
bool stored_as_hashed(nanobind::handle module, nanobind::handle self,
                      nanobind::handle serialized, std::optional<std::uint32_t> sent,
                      nanobind::handle data_key);

}  // namespace ostrel::stowage

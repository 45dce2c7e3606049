// Whether the data store's answer confirms an upload.
//
// A key that `_upload` caches names the argument's content for every later
// call with that content: a key the store does not hold, or holds for other
// bytes, fails each of those calls. So a path hands out a key only when the
// answer that ends its upload confirms it: the answer to a completion
// (single or multipart) and the legacy upload's answer are JSON objects
// whose "data_key" is the key (for a completion, the one it completed) and
// whose "size" is the number of bytes sent. Anything else (an empty body,
// {}, another key, another size) is a failed upload.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::stowage {

// Whether `answer`, a decoded reply, names `data_key` and `size`.
bool confirms(nanobind::handle answer, nanobind::handle data_key, nanobind::handle size);

// The reply to a completion: a success status (`raise_for_status()`), and
// an answer that confirms `data_key` holding `size` bytes, else
// RuntimeError naming what it answered (its first 200 characters).
void check_completion(nanobind::handle reply, nanobind::handle data_key, nanobind::handle size);

}  // namespace ostrel::stowage

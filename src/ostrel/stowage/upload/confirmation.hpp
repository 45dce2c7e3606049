// Whether the data store's answer contradicts an upload.
//
// The answers that end an upload say little: a multipart completion's
// answer is not read (a success status is success), the single upload's
// completion notice is not examined, and the legacy upload answers with
// the key alone. A service may say more (the key, the size it stored), and
// then it may say it stored something else: a JSON object whose "data_key"
// is another key than the one completed, or whose "size" is another number
// of bytes than was sent. Only such an answer fails the upload; one that
// says nothing of the key or the size (no body, {}, {"ok": true}, the key
// alone) is the success it always was. A store that claims success and
// did not store is found where the key is used: the download there fails,
// and the caller forgets the key (flush_keys) so its content goes up anew.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::stowage {

// Whether `answer`, a decoded reply, is a JSON object that names a key
// other than `data_key` or a size other than `size`.
bool contradicts(nanobind::handle answer, nanobind::handle data_key, nanobind::handle size);

// The reply to a completion: a success status (`raise_for_status()`), and
// an answer that does not contradict `data_key` holding `size` bytes, else
// RuntimeError naming what it answered (its first 200 characters). A body
// that is not JSON says nothing.
void check_completion(nanobind::handle reply, nanobind::handle data_key, nanobind::handle size);

}  // namespace ostrel::stowage

// Whether the data store's answer contradicts an upload.
//
// The protocol's answers that end an upload say little: a success status
// for a multipart completion and for the single upload's completion notice,
// the key alone for the legacy upload. A service may say more (the key, the
// size it stored), and then it may say it stored something else: a JSON
// object whose "data_key" is another key than the one completed, or whose
// "size" is another number of bytes than was sent. Only such an answer
// fails the upload; one that says nothing of the key or the size (no body,
// {}, {"ok": true}, the key alone) is the success it always was. The single
// upload's notice is best effort besides: one that fails to arrive or is
// refused is not read at all. A store that claims success, or was never
// told, and does not hold the bytes is found where the key is used: the
// download there fails, and the caller forgets the key (flush_keys) so its
// content goes up anew.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::stowage {

// Whether `answer`, a decoded reply, is a JSON object that names a key
// other than `data_key` or a size other than `size`.
bool contradicts(nanobind::handle answer, nanobind::handle data_key, nanobind::handle size);

// The answer of a completion's reply: RuntimeError naming what it answered
// (its first 200 characters) when it contradicts `data_key` holding `size`
// bytes. A body that is not JSON says nothing.
void check_answer(nanobind::handle reply, nanobind::handle data_key, nanobind::handle size);

// The reply to a completion: a success status (`raise_for_status()`), and
// an answer that does not contradict the upload (check_answer).
void check_completion(nanobind::handle reply, nanobind::handle data_key, nanobind::handle size);

}  // namespace ostrel::stowage

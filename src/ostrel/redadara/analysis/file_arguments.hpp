// File and directory arguments in the payload estimate.
//
// A call that names a local file or directory sends its content: the client
// turns it into a carrier (a file's bytes, a directory's archive) before
// the call leaves. The estimate counts that content from the entries'
// metadata alone, before a byte is read, by the rules of the packing
// (support/local_trees.hpp): a pathlib.Path, or a str shorter than 4096
// characters, without a URL scheme and written with a "/", that names an
// existing file or directory; such a value given directly, or as an item of
// a list, tuple or dict argument (one level). Files and trees of pseudo
// file systems (/proc, /sys, /dev...) are not sent: they count as past the
// limit, and the call stays where they are.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

// The bytes the local files and directories that `value`, one call
// argument, names would add to the call, counted until they pass `budget`
// (an int; at most 0 stops at the first byte); the items of a list, tuple
// or dict argument are taken as the estimate takes them, the leading
// `_CONTAINER_SCAN_CAP` scaled to the whole. Python's int.
nb::object file_argument_bytes(nb::handle module, nb::handle value, nb::handle budget);

}  // namespace ostrel::redadara

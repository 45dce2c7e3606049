// A set of a reply built to iterate as the worker's did. A set iterates in
// the order of its hash table, which its history decides (the size the
// table grew to, where members landed as others came and went); pickled,
// it would be built afresh from its members and iterate otherwise.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// A new set of `members` (a tuple in the worker's order) that iterates in
// that order: the worker's table again where `slots` (the slot of each
// member there, or None) can be reached; else a table of `table_size`
// slots, or a larger one, where some placement is found; a plain set of
// them where no table can place them so (a few members in an outsized
// table take one of their own size).
nanobind::object ordered_set(nanobind::handle members, nanobind::handle table_size,
                             nanobind::handle slots);

}  // namespace ostrel::redadara

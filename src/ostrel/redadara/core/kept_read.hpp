// A value read through the module globals, kept while they are unchanged.
// The globals' count is taken before the read: a read that runs Python code
// (a `__getattr__` of a replaced global) may change the globals, and what it
// read must then count as stale at once, never as read from the new globals.
#pragma once

#include "module_state.hpp"

namespace ostrel::redadara {

// Whether the value stamped `stamp` still holds for the module globals.
inline bool is_current(const GlobalsStamp& stamp) {
    return stamp.epoch == module_state.globals_epoch;
}

// Runs `read`, which gives whether what it read may be kept, and stamps it
// with the globals' count taken before; a read that raises keeps nothing.
template <class Read>
void read_kept(GlobalsStamp& stamp, Read&& read) {
    const unsigned long long before = module_state.globals_epoch;
    stamp.epoch = 0;
    if (read()) stamp.epoch = before;
}

}  // namespace ostrel::redadara

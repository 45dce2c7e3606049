// The hot-loop guard of the admission decision.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

// Records this call's time in `_recent_calls` under `sig` and tells whether
// the function is called in a hot loop: more than `_LOOP_HOT_MAX` calls
// within the last `_LOOP_HOT_WINDOW` seconds, this one included.
bool loop_hot(nanobind::handle module, const support::SelfView& self, nanobind::handle sig);

}  // namespace ostrel::redadara

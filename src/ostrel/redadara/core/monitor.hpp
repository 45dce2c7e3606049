// The monitor class, for the parts that call its methods on the hot path.
#pragma once

#include "module_state.hpp"

namespace ostrel::redadara {

// `_RedadaraMonitor` as made at import; see SelfView. Held by the state.
inline support::ClassTag& monitor_class = module_state.monitor_class;

}  // namespace ostrel::redadara

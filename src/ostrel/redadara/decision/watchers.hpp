// Whether a tracer, profiler, debugger or coverage tool watches a call.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

// What watches a call made on this thread now, described for the log: the
// thread's trace function (past the monitor's own first-sight hook, to the
// tracer it passes events on to), its profile function, or a
// sys.monitoring tool other than this package's; an invalid object when
// nothing does.
nanobind::object call_watcher(nanobind::handle module);

}  // namespace ostrel::redadara

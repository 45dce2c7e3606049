// Knowing when nothing was replaced. The per-call path runs its own C++
// steps directly only while the module globals it consults, the monitor's
// class and the monitor's instance dictionary still hold what this module
// put there; the interpreter tells us when they change, through one
// dictionary watcher (module globals and monitor dictionaries) and the
// class's version tag, so the test costs no lookup per call.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Registers the module's dictionary watcher and watches its globals; called
// once while the module is built, after every global the path consults is bound.
void watch_replacements(nanobind::handle module);

// The monitor's instance dictionary when `monitor` is an instance of the
// unchanged `_RedadaraMonitor` whose dictionary shadows none of its methods
// and the path's module globals (`_local`, `Decision`, `Action`, `Reason`,
// `_sig_key`) are the module's own; else an invalid object.
nanobind::object plain_monitor_dict(nanobind::handle monitor);

}  // namespace ostrel::redadara

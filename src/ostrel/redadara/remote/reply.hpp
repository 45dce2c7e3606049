// Loading what a remote run sends back (see remote_run.py for its form).
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// The payload of an "ok" reply, unpickled: `objects` maps each reference to
// the call's own objects (the persistent ids of remote_run.py) to the
// caller's object; classes and
// functions the call sent by value come back as the caller's own, and
// nothing of their state is set. `objects` may be a function that makes
// that table, called at the first reference.
nanobind::object load_reply(nanobind::handle payload, nanobind::handle buffers,
                            nanobind::handle objects);

}  // namespace ostrel::redadara

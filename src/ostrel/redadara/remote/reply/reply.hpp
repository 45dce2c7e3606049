// Loading what a remote run sends back (see remote_run.py for its form).
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// The payload of an "ok" reply, unpickled: `refs.objects` maps each
// reference to the call's own objects (the persistent ids of remote_run.py)
// to the caller's object; an object of the state the call reaches comes
// back as the caller's, found by its place from `call`, (func, args,
// kwargs) (reached_places.hpp); classes and functions the call sent by
// value come back as the caller's own, and nothing of their state is set;
// every array comes back owning its memory, views of the reply's own
// arrays as such views. The ids of the call's arrays that the reply showed
// views of are left in `refs.viewed`.
nanobind::object load_reply(nanobind::handle payload, nanobind::handle buffers,
                            nanobind::handle refs, nanobind::handle call);

}  // namespace ostrel::redadara

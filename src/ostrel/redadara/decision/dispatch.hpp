// The wrappers' way into the dispatcher.
#pragma once

#include <nanobind/nanobind.h>

#include "interception/call_site.hpp"

namespace ostrel::redadara {

// `monitor._dispatch(func, args, kwargs, sig, name, thunk[, is_method=True])`
// for one call. While nothing has replaced the monitor's methods or the
// module globals the path consults, the dispatcher's steps run here
// directly, with the call's own values; otherwise the call goes through
// `_dispatch` with the objects a Python wrapper would pass.
// `unreplaced` is what unreplaced_monitor_dict(monitor) gave just before.
nanobind::object dispatch_call(nanobind::handle monitor, nanobind::object unreplaced,
                               nanobind::handle func, nanobind::handle sig,
                               nanobind::handle label, CallSite& call);

}  // namespace ostrel::redadara

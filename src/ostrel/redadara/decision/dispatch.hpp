// The wrappers' way into the dispatcher.
#pragma once

#include <nanobind/nanobind.h>

#include "core/kept_reading.hpp"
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

// The same for a call whose wrapper keeps a reading of its monitor that
// holds and is direct (core/kept_reading.hpp): the executing set, the clock
// and the decision's cheap refusals are read from what the reading kept,
// and a call they keep local runs timed, its time kept, with no Python
// object made but the duration; any other call goes on as `dispatch_call`
// takes it. `func` and `sig` are those the reading was taken for.
nanobind::object dispatch_kept(const KeptReading& reading, nanobind::handle func,
                               nanobind::handle sig, CallSite& call);

}  // namespace ostrel::redadara

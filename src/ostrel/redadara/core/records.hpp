// Decision records and the module-level objects every part shares.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// `logger`, `_DEFAULT_API_URL` and `_UNSET`.
void add_basics(nanobind::handle module);

// `Action`, `Reason`, `Decision`, `_local`, `_OFFLOAD`, `_StateSyncError`, `_SubmitError`.
void add_records(nanobind::handle module);

// The probes `_torch` and `_numpy`.
void add_probes(nanobind::handle module);

// `_local(reason)` through the module global, as every refusal makes it.
nanobind::object local_decision(nanobind::handle module, nanobind::handle reason);

// `Reason.<member>`, looked up at use.
nanobind::object reason(nanobind::handle module, const char* member);

}  // namespace ostrel::redadara

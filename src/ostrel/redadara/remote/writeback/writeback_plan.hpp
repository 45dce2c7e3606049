// The write-back of a reply's argument entries (remote_run.py): objects
// changed in place are copied into the caller's own objects, an instance's
// attributes bound again as the call bound them, and every object written
// then checked against the worker's by the same digest.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// `refs` names the call's own objects by their places when the call left
// (None: counted here). Write-backs run one at a time.
void write_back_arguments(nanobind::handle module, nanobind::handle call_args,
                          nanobind::handle call_kwargs, nanobind::handle post_args,
                          nanobind::handle post_kwargs, nanobind::handle refs);

}  // namespace ostrel::redadara

// This process's copy of what runs on the worker around an offloaded call
// (remote_run.py): the caller digests its own arguments with it, so that
// both sides of the wire compare like with like.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// The module made from remote_run.py at import, kept for the process.
nanobind::handle remote_run();

}  // namespace ostrel::redadara

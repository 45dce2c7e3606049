// What an offloaded call shows of itself, sent with it for the worker to
// show as the caller's (remote_run.py, `as_the_caller`).
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// (the calling thread's name, ((file, text or None),)): the file of the
// module defining `func`, with its text where that text formats tracebacks
// or reads source lines (a traceback the call formats then shows the
// program's lines), else without it (the worker then shows no lines, never
// those of another file of that name); no file for a function whose module
// has none.
nanobind::object call_self(nanobind::handle module, nanobind::handle func);

}  // namespace ostrel::redadara

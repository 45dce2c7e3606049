// What an offloaded call shows of itself, sent with it for the worker to
// show as the caller's (remote_run.py, `as_the_caller`).
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// (the calling thread's name, ((file, text),)): the file of the module
// defining `func` with its text, where that text formats tracebacks or
// reads source lines (a traceback the call formats then names the program's
// file and shows its lines); no file otherwise.
nanobind::object call_self(nanobind::handle module, nanobind::handle func);

}  // namespace ostrel::redadara

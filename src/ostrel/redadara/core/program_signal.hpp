// An exception that the program's own signal handler raised while our code
// ran on its main thread (a SIGALRM time-out, say) is the program's: it must
// go on as it would through a plain call, never be taken for a failure of
// the decision or of the offload.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Whether `failure` was raised by one of the program's installed Python
// signal handlers: a frame of its traceback runs a handler's code.
bool raised_by_signal_handler(nanobind::handle module, const nanobind::python_error& failure);

}  // namespace ostrel::redadara

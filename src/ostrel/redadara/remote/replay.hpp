// What a remote run printed, logged and warned, replayed in this process
// once the run is known to have succeeded: in order, through the streams,
// loggers and warning filters the program has at that moment.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Where the program called the offloaded function: a warning the run
// pointed past the function (a stacklevel beyond it) is shown there.
struct CallerFrame {
    nanobind::object filename, lineno, globals;  // invalid when unknown

    // The innermost Python frame of this thread: the caller of the wrapper.
    static CallerFrame here();
};

// Replays the events of a reply (remote_run.py, `_events`).
void replay_events(nanobind::handle module, nanobind::handle events, const CallerFrame& site);

}  // namespace ostrel::redadara

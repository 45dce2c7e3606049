// What a remote run printed, logged and warned, replayed in this process
// once the run is known to have succeeded: in order, through the streams,
// loggers and warning filters the program has at that moment.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Where and when the program called the offloaded function: a warning the
// run pointed past the function (a stacklevel beyond it) is shown at this
// frame or one as far above it, a record's stack shows the frames above
// it, and a record's time counts from the call's start here.
struct CallerFrame {
    nanobind::object frame;    // the frame itself, or invalid
    nanobind::object started;  // time.time_ns() at the call, or invalid

    // The innermost Python frame of this thread: the caller of the wrapper;
    // the call starts now.
    static CallerFrame here(nanobind::handle module);
};

// sys.stdout or sys.stderr as it is now (None when it is unset).
nanobind::object standard_stream(const char* stream);

// Replays the events of a reply (remote_run.py, `_events`); an interrupt
// meanwhile is raised once the rest is written.
void replay_events(nanobind::handle module, nanobind::handle events, const CallerFrame& site);

// Once a remote run's arguments are written back, the call has happened:
// an error of its replay (a stream that refuses the output, a warning
// filter that raises) is the program's, as at that point of a local run,
// and the call must not run again. The dispatcher of an offloaded call
// holds one of these while the cloud path runs; `committed()` marks it.
class CommitWatch {
public:
    CommitWatch() : outer_(current_) { current_ = this; }
    ~CommitWatch() { current_ = outer_; }
    CommitWatch(const CommitWatch&) = delete;
    CommitWatch& operator=(const CommitWatch&) = delete;

    bool done() const { return done_; }
    // Marks the innermost watch of this thread, if any.
    static void committed() {
        if (current_) current_->done_ = true;
    }

private:
    static thread_local CommitWatch* current_;
    CommitWatch* outer_;
    bool done_ = false;
};

}  // namespace ostrel::redadara

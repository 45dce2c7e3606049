// The worker threads of one multipart upload.
//
// They are daemon threads of their own rather than an executor's: the
// interpreter joins every worker of a concurrent.futures pool at exit, so an
// upload left running on a daemon thread held the exit until each part's
// request timed out and its retries ran out (25 minutes with the defaults
// against a store that stopped answering), and Ctrl-C could not end it. An
// upload waits for its workers on its ordinary ways out (`close`); given up
// (`abandon`, on an interrupt) it waits for none, and the interpreter's exit
// waits for none either.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::stowage {

class PartWorkers {
public:
    // `count` threads running `put_part(pn, url)` for each part submitted;
    // `transfer` is the client their requests go through, closed by the
    // last of them after `abandon`. `futures` is concurrent.futures.
    PartWorkers(nanobind::handle futures, nanobind::handle put_part, nanobind::handle transfer,
                Py_ssize_t count);

    // A Future of `put_part(pn, url)`, run by the next free worker.
    nanobind::object submit(nanobind::handle pn, nanobind::handle url);

    // No further parts: the workers end once every part submitted is done,
    // its remaining attempts included; waits for them.
    void close();

    // The upload is given up: the parts of `inflight` (futures) not yet
    // started are cancelled, and the workers end after the request at hand,
    // without waiting for them. The client is closed once none is left
    // inside a request: here when none is, else by the last one to end.
    void abandon(nanobind::handle inflight);

private:
    nanobind::object shared_;   // the state the threads share, a capsule
    nanobind::object future_;   // concurrent.futures.Future
    nanobind::list threads_;
};

}  // namespace ostrel::stowage

// Daemon threads at interpreter exit. CPython 3.13 ends a daemon thread that
// wants the GIL back after finalization has begun with pthread_exit: a forced
// unwind of its stack, while it does not hold the GIL. Unwinding C++ frames
// would run destructors that touch Python objects without the GIL, and
// unwinding through a noexcept boundary aborts the process. Such a thread is
// parked instead: it sleeps, touching nothing, until the process ends.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

namespace ostrel::support {

[[noreturn]] inline void park_exiting_thread() noexcept {
    for (;;) pause();
}

// Runs `call`, one call into Python that may wait with the GIL released (an
// event, a lock, a write), and parks the thread right there if the exiting
// interpreter ends it meanwhile, before any destructor of the calling frames
// runs. `call` returns the C API's raw result and owns no object itself.
template <class Call>
auto parking_on_exit(Call&& call) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        park_exiting_thread();
    }
}

}  // namespace ostrel::support

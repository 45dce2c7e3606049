// Warnings of the transport. Pickling a call, loading its reply and
// checking what was written back run reducers, state setters and digests
// that a local run never runs (itertools' pickling warns that it will go),
// and their warnings are no part of the call: while this thread does such
// work, the warnings it would show are dropped. The call's own warnings are
// replayed afterwards, outside of it.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Held around transport work on this thread. The first one puts a gate in
// front of `warnings._showwarnmsg` (kept there, passing every other
// thread's and every later warning on to what was there); other threads'
// warnings are never touched, and the program's filters still decide
// whether a warning is made at all (an "error" filter still raises).
class TransportWarnings {
public:
    explicit TransportWarnings(nanobind::handle module);
    ~TransportWarnings() { --depth_; }
    TransportWarnings(const TransportWarnings&) = delete;
    TransportWarnings& operator=(const TransportWarnings&) = delete;

    // Whether this thread is doing transport work now.
    static bool active() { return depth_ > 0; }

private:
    static thread_local int depth_;
};

}  // namespace ostrel::redadara

// Closing the service client, for stop() and for a client that a stop()
// made useless while it was being created.
#pragma once

#include "prelude.hpp"

namespace ostrel::redadara {

// Switches the client's progress display off and exits it; an `Exception`
// of either is ignored (a failed switch skips the exit).
void close_client(nanobind::handle client);

}  // namespace ostrel::redadara

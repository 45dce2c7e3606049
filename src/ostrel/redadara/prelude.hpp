// What every part of the module uses.
#pragma once

#include "support/prelude.hpp"
#include "support/signature.hpp"
#include "module_state.hpp"

// A method of `_RedadaraMonitor`: see OSTREL_SELF_DEF.
#define OSTREL_MONITOR_METHOD(body, name, signature, ...) \
    OSTREL_SELF_DEF(body, "_RedadaraMonitor", name, signature __VA_OPT__(, ) __VA_ARGS__)

// What every part of `ostrel._pacing` uses: the shared helpers, the
// signature forms and the module's state.
#pragma once

#include "support/prelude.hpp"
#include "support/signature.hpp"
#include "module_state.hpp"

// What every part of `ostrel.pool` uses: the shared helpers and the
// signature forms (the module keeps no state of its own).
#pragma once

#include "support/prelude.hpp"
#include "support/signature.hpp"

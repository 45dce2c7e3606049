// What every part of the module uses.
#pragma once

#include "support/prelude.hpp"
#include "support/signature.hpp"
#include "module_state.hpp"

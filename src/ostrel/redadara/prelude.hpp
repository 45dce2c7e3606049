// What every part of the module uses.
#pragma once

#include "support/prelude.hpp"

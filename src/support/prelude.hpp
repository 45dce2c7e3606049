// What the code of every module uses: nanobind and the shared helpers.
#pragma once

#include <nanobind/nanobind.h>

#include "support/environ.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/globals.hpp"
#include "support/names.hpp"
#include "support/objects.hpp"

namespace ostrel {

namespace nb = nanobind;
using support::attr_or;
using support::call;
using support::call_method;
using support::check;
using support::contains;
using support::environ_get;
using support::global;
using support::instance_of;
using support::next_item;
using support::name;
using support::truthy;

}  // namespace ostrel

/*
 * Defines a method table that holds only its null terminator.
 */
#include "parts.hpp"

namespace ostrel::redadara {

PyMethodDef monitor_dispatch_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::redadara

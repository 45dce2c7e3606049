#include "parts.hpp"

namespace ostrel::redadara {

PyMethodDef monitor_wrapping_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::redadara

#include "parts.hpp"

namespace ostrel::redadara {

PyMethodDef monitor_forward_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::redadara

#include "parts.hpp"

namespace ostrel::redadara {

PyMethodDef monitor_admission_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::redadara

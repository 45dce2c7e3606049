#include "parts.hpp"

namespace ostrel::redadara {

PyMethodDef monitor_heaviness_methods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef analysis_functions[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::redadara

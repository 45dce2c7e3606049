#include "parts.hpp"

namespace ostrel::redadara {

PyMethodDef interception_functions[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::redadara

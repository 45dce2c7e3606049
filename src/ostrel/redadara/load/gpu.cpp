#include "parts.hpp"

namespace ostrel::redadara {

PyMethodDef load_functions[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::redadara

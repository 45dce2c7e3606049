#include "parts.hpp"

namespace ostrel::redadara {

void add_wrapper_classes(nanobind::handle) {}

}  // namespace ostrel::redadara

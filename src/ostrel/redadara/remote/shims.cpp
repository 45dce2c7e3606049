#include "parts.hpp"

namespace ostrel::redadara {

void add_shims(nanobind::handle) {}

}  // namespace ostrel::redadara

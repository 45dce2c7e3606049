#include "parts.hpp"

namespace ostrel::redadara {

void add_entry(nanobind::handle) {}

}  // namespace ostrel::redadara

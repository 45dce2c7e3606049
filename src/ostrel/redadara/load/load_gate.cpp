#include "parts.hpp"

namespace ostrel::redadara {

void add_load_gate_class(nanobind::handle) {}

}  // namespace ostrel::redadara

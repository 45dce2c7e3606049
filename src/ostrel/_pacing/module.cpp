// ostrel._pacing: picks an upload depth from measured goodput.

#include <nanobind/nanobind.h>

#include "depth_controller.hpp"

namespace nb = nanobind;

NB_MODULE(_pacing, m) {
    m.attr("time") = nb::module_::import_("time");
    m.attr("_MIN_WAVE_PARTS") = 4;
    m.attr("_SAMPLES_PER_DEPTH") = 2;
    m.attr("_EPS") = 0.05;
    m.attr("_GROW") = 1.5;
    m.attr("DepthController") = ostrel::pacing::make_depth_controller(m);
}

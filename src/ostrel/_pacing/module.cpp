// ostrel._pacing: picks an upload depth from measured goodput.

#include <nanobind/nanobind.h>

#include "depth_controller.hpp"
#include "support/module.hpp"

namespace nb = nanobind;

OSTREL_MODULE(_pacing, m) {
    nb::setattr(m, "time", nb::module_::import_("time"));
    nb::setattr(m, "_MIN_WAVE_PARTS", nb::int_(4));
    nb::setattr(m, "_SAMPLES_PER_DEPTH", nb::int_(2));
    nb::setattr(m, "_EPS", nb::float_(0.05));
    nb::setattr(m, "_GROW", nb::float_(1.5));
    nb::setattr(m, "DepthController", ostrel::pacing::make_depth_controller(m));
}

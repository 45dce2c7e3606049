// ostrel._pacing: picks an upload depth from measured goodput.

#include <nanobind/nanobind.h>

#include "prelude.hpp"
#include "depth_controller.hpp"
#include "support/module.hpp"

namespace nb = nanobind;

// The body fills the globals that the controller's methods look up by name at each use, so
// assigning a new value to one also changes controllers that already exist.
OSTREL_MODULE(_pacing, m, R"(Upload depth control: how many parts of an upload to keep in flight.

DepthController(floor, cap, *, clock=None) searches the depth from floor
upwards: it measures the goodput of finished parts at each depth and grows
the depth by half (at least by one, at most to cap) while each new depth is
at least 5 % faster than the best so far; at the first depth that is not,
it goes back to the best depth and stays there for good.

    controller = DepthController(2, 32)
    while parts_left:
        while in_flight < controller.target():
            start_next_part()
        controller.record(wait_for_a_finished_part().size)

floor and cap are anything int() accepts, clamped so that 1 <= floor <=
cap; clock is a function returning seconds (default time.monotonic). The
public attributes floor, cap and trajectory (the depth after each
measurement, starting with floor) may be read. A finished search is never
restarted: a new search needs a new controller.

The module reads no environment variable, starts no thread, takes no lock
and does not log. Its tuning constants are module globals read at each use:
_MIN_WAVE_PARTS (4), _SAMPLES_PER_DEPTH (2), _EPS (0.05), _GROW (1.5).)") {
    // The constructor finds its default clock through this attribute.
    nb::setattr(m, "time", nb::module_::import_("time"));
    nb::setattr(m, "_MIN_WAVE_PARTS", nb::int_(4));
    // With these defaults a new depth takes three waves, one dropped and two kept: at depth 6 that
    // is 18 parts.
    nb::setattr(m, "_SAMPLES_PER_DEPTH", nb::int_(2));
    nb::setattr(m, "_EPS", nb::float_(0.05));
    nb::setattr(m, "_GROW", nb::float_(1.5));
    // Building the class also stores `m` in module_state, where method_module() finds the module
    // that the methods receive.
    nb::setattr(m, "DepthController", ostrel::pacing::make_depth_controller(m));
}

// DepthController: grows the number of parts in flight while measured
// goodput keeps improving, then freezes at the best depth.

#include "prelude.hpp"
#include "depth_controller.hpp"

#include "controller_state.hpp"
#include "support/numbers.hpp"

namespace ostrel::pacing {

namespace {

namespace nb = nanobind;
using support::call_method;
using support::check;
using support::global;
using support::guarded;
using support::larger;
using support::length;
using support::greater;
using support::less;
using support::name;
using support::plus_in_place;
using support::smaller;
using support::to_int;
using support::truthy;
namespace F = fields;

// Sets all the fields, so calling it again on the same object restarts the search. The bounds are
// clamped in order, floor to at least 1 and then cap to at least floor: floor=0, cap=-3 gives 1
// and 1.
nb::object init(nb::handle module, nb::handle self_arg, nb::handle floor_arg, nb::handle cap_arg,
                PyObject* clock) {
    State self(self_arg.ptr());
    nb::object one = nb::int_(1);
    nb::object floor = to_int(floor_arg);
    if (!(floor > one)) floor = one;
    self.set(F::floor, floor);
    nb::object cap = to_int(cap_arg);
    if (!(cap > floor)) cap = floor;
    self.set(F::cap, cap);
    // A falsy clock counts as not given. The default is looked up through the module's `time`
    // global at construction, so replacing that global affects only controllers built later.
    self.set(F::clock, clock && truthy(clock)
                           ? nb::borrow(clock)
                           : nb::getattr(global(module, name<"time">()), name<"monotonic">()));
    self.set(F::target, floor);
    // With cap equal to floor there is nothing to search, so the controller starts frozen and
    // record() returns at once.
    self.set(F::frozen, nb::bool_(cap <= floor));
    self.set(F::ref_goodput, nb::none());
    self.set(F::best_target, floor);
    self.set(F::wave_t0, nb::none());
    self.set(F::wave_bytes, nb::int_(0));
    self.set(F::wave_parts, nb::int_(0));
    self.set(F::discard_next, nb::bool_(false));
    self.set(F::samples, nb::list());
    nb::list trajectory;
    trajectory.append(floor);
    self.set(F::trajectory, trajectory);
    return nb::none();
}

// The constructor; its text is the class's text signature as well.
using Init = support::Method<"DepthController.__init__", "floor, cap, *, clock=None", init>;

nb::object target(nb::handle, nb::handle self) { return State(self.ptr()).get(F::target); }

// Adds one part to the current wave and, when the wave is full, turns it into a goodput sample.
// Enough samples lead to `_observe`, which accepts or rejects the depth and may call `_grow`. A
// target change in that chain happens before record() returns.
nb::object record(nb::handle module, nb::handle self_arg, nb::handle nbytes) {
    State self(self_arg.ptr());
    if (truthy(self.get(F::frozen))) return nb::none();

    // The clock is read before any field is written, so an exception from it leaves the wave as it
    // was.
    nb::object now = self.get(F::clock)();
    if (self.get(F::wave_t0).is_none()) self.set(F::wave_t0, now);
    // Converted after the wave's start time is stored but before the counters change: a rejected
    // size leaves the counts alone, though the wave's clock may already have started.
    nb::object size = to_int(nbytes);
    nb::object zero = nb::int_(0);
    nb::object wave_bytes =
        plus_in_place(self.get(F::wave_bytes), greater(size, zero) ? size : zero);
    self.set(F::wave_bytes, wave_bytes);
    nb::object wave_parts = plus_in_place(self.get(F::wave_parts), nb::int_(1));
    self.set(F::wave_parts, wave_parts);
    // max(_target, _MIN_WAVE_PARTS)
    nb::object depth = self.get(F::target);
    // Small depths still need a minimum number of parts: with the default of 4, a target of 2
    // completes a wave after 4 parts and a target of 9 after 9.
    nb::object fewest = global(module, name<"_MIN_WAVE_PARTS">());
    if (less(wave_parts, greater(fewest, depth) ? fewest : depth)) return nb::none();

    // The wave is complete: its time runs from its first part's record
    // to its last, and a still or backward clock counts as 1 µs.
    nb::object t0 = self.get(F::wave_t0);
    if (t0.is_none()) t0 = now;
    nb::object tick = nb::float_(1e-6);
    nb::object elapsed = now - t0;
    if (!(elapsed > tick)) elapsed = tick;
    // Four parts of 1,000,000 bytes over 2 seconds give 2,000,000 bytes per second. The lower
    // bound on elapsed also keeps this from dividing by zero.
    nb::object goodput = wave_bytes / elapsed;
    // Reset before the discard test, so a dropped wave also leaves clean counters. The next wave
    // takes its start time from its own first part, which leaves the gap between waves unmeasured.
    self.set(F::wave_t0, nb::none());
    self.set(F::wave_bytes, zero);
    self.set(F::wave_parts, zero);

    // The first wave after a change of depth still carries the old depth.
    if (truthy(self.get(F::discard_next))) {
        self.set(F::discard_next, nb::bool_(false));
        return nb::none();
    }
    nb::object samples = self.get(F::samples);
    // Appends to the stored list in place, so no set is needed afterwards.
    call_method(samples, name<"append">(), goodput);
    if (nb::int_(length(samples)) >= global(module, name<"_SAMPLES_PER_DEPTH">())) {
        // The slower of the kept waves is the depth's measurement.
        nb::object slowest = global(module, name<"min">())(samples);
        // Emptied before `_observe` runs, so that samples of this depth cannot mix with those of
        // the next, even if that call raises.
        self.set(F::samples, nb::list());
        // Called by name on the object, so an override in a subclass takes effect.
        call_method(self_arg, name<"_observe">(), slowest);
    }
    return nb::none();
}

// Judges the current depth by its measured goodput. The first measurement has no reference and is
// accepted whatever its value; later ones must beat the best by the `_EPS` margin. With a
// reference of 100 and 0.05, 106 is accepted and 104 is not.
nb::object observe(nb::handle module, nb::handle self_arg, nb::handle goodput) {
    State self(self_arg.ptr());
    nb::object reference = self.get(F::ref_goodput);
    bool accepted = reference.is_none();
    if (!accepted) {
        nb::object gain = nb::int_(1) + global(module, name<"_EPS">());
        accepted = goodput >= reference * gain;
    }
    if (accepted) {
        // Has to be saved before `_grow` moves the target, or the best depth would be one that was
        // never measured.
        self.set(F::best_target, self.get(F::target));
        self.set(F::ref_goodput, goodput);
        call_method(self_arg, name<"_grow">());
    } else {
        // Not better: go back to the depth measured before and stay.
        self.set(F::target, self.get(F::best_target));
        self.set(F::frozen, nb::bool_(true));
    }
    // Runs after either outcome, so the list records the depth that follows the measurement. With
    // floor 2, cap 8 and every depth accepted it becomes 2, 3, 4, 6, 8, 8; the repeated 8 is the
    // cap being confirmed.
    call_method(self.get(F::trajectory), name<"append">(), self.get(F::target));
    return nb::none();
}

nb::object grow(nb::handle module, nb::handle self_arg) {
    State self(self_arg.ptr());
    nb::object depth = self.get(F::target);
    nb::object cap = self.get(F::cap);
    if (depth >= cap) {
        // The cap has just been measured and accepted.
        self.set(F::frozen, nb::bool_(true));
        return nb::none();
    }
    // Truncation can cancel the growth: 1 * 1.5 becomes 1, so depth + 1 makes it 2. From 6 with
    // cap 8, the step of 9 is cut to 8.
    nb::object step = to_int(depth * global(module, name<"_GROW">()));
    self.set(F::target, smaller(larger(step, depth + nb::int_(1)), cap));
    // Parts already in flight were started at the old depth, so the next full wave is marked to be
    // dropped.
    self.set(F::discard_next, nb::bool_(true));
    self.set(F::samples, nb::list());
    return nb::none();
}

using Target = support::Method<"DepthController.target", "", target,
                               R"(Return the number of parts to keep in flight now.

It changes only inside a record() call that completes a wave; once the
search has ended it stays at the depth chosen.)">;
using Record = support::Method<"DepthController.record", "nbytes", record,
                               R"(Report one finished part of nbytes bytes.

Call it once for every part, when the part has finished. Parts are measured
in waves of max(target(), 4): a wave's goodput is its bytes over the clock
time from its first part's record() to its last part's. The first wave
after each change of depth is dropped and the slower of the next two
counts. A depth whose goodput is at least 1.05 times the best so far is
kept and the depth grows by half (at least by one, at most to cap);
otherwise target() goes back to the best depth and the search ends, after
which record() does nothing. Each measured depth appends the depth that
follows it to trajectory.

Not thread-safe: an uploader that finishes parts on several threads makes
its record() calls one at a time (under a lock of its own).

Args:
    nbytes: the part's size in bytes, converted with int(); a negative
        size counts as 0 bytes but still as one part.

Raises:
    TypeError, ValueError: int() rejects nbytes; the part is not counted.
    Whatever the clock raises propagates, and nothing changes.)">;

// `_observe` and `_grow` are listed here because record() and `_observe` reach them by name
// through the object.
PyMethodDef methods[] = {
    OSTREL_SIGNED(Target),
    OSTREL_SIGNED(Record),
    OSTREL_METHOD(observe, "DepthController._observe", "goodput"),
    OSTREL_METHOD(grow, "DepthController._grow", ""),
    {"__getstate__", get_state, METH_NOARGS, nullptr},
    {"__setstate__", set_state, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

nb::object make_depth_controller(nb::handle module) {
    // Holds only what is particular to this class; make_state_type adds allocation, garbage
    // collection, members and `__dict__`.
    static PyType_Slot slots[] = {
        {Py_tp_init, OSTREL_TP_INIT(Init)},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>(Init::class_doc_literal.text)},
        {0, nullptr},
    };
    return make_state_type(module, "ostrel._pacing.DepthController", slots);
}

}  // namespace ostrel::pacing

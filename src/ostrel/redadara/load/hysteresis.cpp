// _LoadGate.step: one hysteresis step. A run of `n_on` hot samples turns the
// gate on and a run of `n_off` cool ones turns it off; a sample in between
// keeps the state and breaks the run of the current direction.

#include "prelude.hpp"
#include "load/gate.hpp"

namespace ostrel::redadara::load {

namespace {

// `value <op> self.<limit>`, reading the limit only when it is compared.
template <support::Literal Limit>
bool beyond(nb::handle self, nb::handle value, int op) {
    return compare(value, nb::getattr(self, name<Limit>()), op);
}

// One more sample in the current direction: at `limit` the flag flips and
// the other direction's run starts afresh.
void advance(nb::handle self, nb::handle run, nb::handle limit, nb::handle other_run,
             nb::handle flipped) {
    nb::object one = nb::int_(1);
    nb::object count = nb::getattr(self, run);
    nb::setattr(self, run, check(PyNumber_InPlaceAdd(count.ptr(), one.ptr())));
    if (!compare(nb::getattr(self, run), nb::getattr(self, limit), Py_GE)) return;
    nb::setattr(self, name<"_overloaded">(), flipped);
    nb::setattr(self, other_run, nb::int_(0));
}

nb::object step(nb::handle, nb::handle self, nb::handle cpu, nb::handle mem, nb::handle gpu_bad) {
    // Stored first, before a comparison can fail.
    nb::setattr(self, name<"_last_gpu_bad">(), gpu_bad);
    bool hot = beyond<"_cpu_on">(self, cpu, Py_GT) || beyond<"_mem_on">(self, mem, Py_GT) ||
               truthy(gpu_bad);
    bool cool = beyond<"_cpu_off">(self, cpu, Py_LT) &&
                beyond<"_mem_off">(self, mem, Py_LT) && !truthy(gpu_bad);
    nb::handle on_run = name<"_on_streak">(), off_run = name<"_off_streak">();
    if (!truthy(nb::getattr(self, name<"_overloaded">()))) {
        if (hot)
            advance(self, on_run, name<"_n_on">(), off_run, Py_True);
        else
            nb::setattr(self, on_run, nb::int_(0));
    } else {
        if (cool)
            advance(self, off_run, name<"_n_off">(), on_run, Py_False);
        else
            nb::setattr(self, off_run, nb::int_(0));
    }
    return nb::none();
}

}  // namespace

PyMethodDef step_def = OSTREL_METHOD(step, "_LoadGate.step", "cpu, mem, gpu_bad=False");

}  // namespace ostrel::redadara::load

// _LoadGate._loop: the body of the sampling thread. Each cycle samples,
// steps the hysteresis and calls the monitor back; no `Exception` of a cycle
// leaves the thread, and every cycle ends with one wait of the sampling
// interval, which stop() and a coming fork end early
// (load/sampling_threads.hpp).

#include <algorithm>
#include <utility>
#include <vector>

#include "prelude.hpp"
#include "core/deferred_globals.hpp"
#include "load/gate.hpp"
#include "load/sampling_threads.hpp"
#include "support/unpack.hpp"

namespace ostrel::redadara::load {

namespace {

using support::unpack;

// The GPU flag of a three-item sample: a bool as it is, a list of device
// reports reduced, anything else by its truth.
nb::object gpu_flag(nb::handle module, nb::handle third) {
    if (PyBool_Check(third.ptr())) return nb::borrow(third);
    if (PyList_Check(third.ptr())) return global(module, name<"_reduce_gpu_pressure">())(third);
    return nb::bool_(truthy(third));
}

void call_step(nb::handle self, nb::handle cpu, nb::handle mem, nb::handle gpu_bad) {
    check(PyObject_CallMethodObjArgs(self.ptr(), name<"step">().ptr(), cpu.ptr(), mem.ptr(),
                                     gpu_bad.ptr(), nullptr));
}

void cycle(nb::handle module, nb::handle self) {
    nb::object sample = call_method(self, name<"_sample">());
    if (support::length(sample) == 2) {
        auto [cpu, mem] = unpack<2>(sample);
        call_step(self, cpu, mem, Py_False);
    } else {
        auto [cpu, mem, third] = unpack<3>(sample);
        call_step(self, cpu, mem, gpu_flag(module, third));
    }
    nb::object on_sample = nb::getattr(self, name<"_on_sample">());
    if (!on_sample.is_none()) on_sample();
}

// One sampling interval, read anew each time.
double interval(nb::handle self) { return wait_length(nb::getattr(self, name<"_sample_interval">())); }

// Marks one cycle of a gate's thread as under way for its lifetime, so that
// stop() waits for it, and only for it. Lives with the GIL held.
class CycleUnderWay {
public:
    CycleUnderWay(nb::handle gate, nb::handle thread) : entry_{gate.ptr(), thread.ptr()} {
        module_state.cycles_under_way.push_back(entry_);
    }
    ~CycleUnderWay() {
        auto& under_way = module_state.cycles_under_way;
        under_way.erase(std::find(under_way.begin(), under_way.end(), entry_));
    }
    CycleUnderWay(const CycleUnderWay&) = delete;
    CycleUnderWay& operator=(const CycleUnderWay&) = delete;

private:
    std::pair<PyObject*, PyObject*> entry_;
};

nb::object loop(nb::handle module, nb::handle self) {
    nb::object current = nb::getattr(global(module, name<"threading">()), "current_thread")();
    // Listed by start(); a loop run on a thread of its own lists itself.
    std::shared_ptr<SamplingThread> entry = listed_sampling_thread(self, current);
    if (!entry) entry = list_sampling_thread(self, current, 0.0);
    entry->ident = PyThread_get_thread_ident();
#ifdef PY_HAVE_THREAD_NATIVE_ID
    entry->native_id = PyThread_get_thread_native_id();
#endif
    // A restarted gate has a new thread: the old one ends at its next test.
    auto going_on = [&] {
        return !entry->leave && truthy(nb::getattr(self, name<"_running">())) &&
               nb::getattr(self, name<"_thread">()).is(current);
    };
    try {
        // Started again after a fork: the next sample comes when it was due.
        if (entry->last_cycle > 0)
            wait_between_samples(*entry, entry->last_cycle + interval(self) - monotonic_now());
        for (;;) {
            {
                // Marked before the test: a stop() that comes later waits for
                // this cycle, one that came earlier ends the loop here.
                CycleUnderWay cycle_under_way(self, current);
                if (!going_on()) break;
                entry->last_cycle = monotonic_now();
                on_exception([&] { cycle(module, self); }, [&](nb::python_error& e) {
                    if (nb::object logger = quiet_logger(module); logger.is_valid())
                        nb::getattr(logger, "debug")("load-gate sampling failed: %s", e.value());
                });
            }
            // A stopped gate's thread ends here rather than after one more wait.
            if (!going_on()) break;
            wait_between_samples(*entry, interval(self));
        }
    } catch (...) {
        unlist_sampling_thread(entry);
        throw;
    }
    unlist_sampling_thread(entry);
    return nb::none();
}

}  // namespace

std::vector<nb::object> threads_in_a_cycle(nb::handle gate) {
    std::vector<nb::object> threads;
    for (auto [of, thread] : module_state.cycles_under_way)
        if (of == gate.ptr()) threads.push_back(nb::borrow(thread));
    return threads;
}

PyMethodDef loop_def = OSTREL_METHOD(loop, "_LoadGate._loop", "");

}  // namespace ostrel::redadara::load

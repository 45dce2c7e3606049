// _LoadGate: a plain Python class whose daemon thread samples this process
// tree's load and keeps an overloaded flag with hysteresis. This file holds
// the constructor, the two queries, start and stop, and makes the class; the
// other methods come from the files named in load/gate.hpp.

#include <chrono>
#include <string>

#include "prelude.hpp"
#include "core/replacements.hpp"
#include "load/gate.hpp"
#include "load/pressure.hpp"
#include "load/sampling_threads.hpp"
#include "parts.hpp"
#include "support/classes.hpp"

namespace ostrel::redadara {

namespace {

constexpr double kStopWaitSeconds = 2.0;

using namespace load;

nb::object init(nb::handle, nb::handle self, nb::handle clock, nb::handle sample_source,
                nb::handle sample_interval, nb::handle n_on, nb::handle n_off, nb::handle cpu_on,
                nb::handle cpu_off, nb::handle mem_on, nb::handle mem_off, nb::handle on_sample) {
    auto set = [&](nb::handle attr, nb::handle value) { nb::setattr(self, attr, value); };
    set(name<"_clock">(), clock);
    set(name<"_sample_source">(), sample_source);
    set(name<"_sample_interval">(), sample_interval);
    set(name<"_n_on">(), n_on);
    set(name<"_n_off">(), n_off);
    set(name<"_cpu_on">(), cpu_on);
    set(name<"_cpu_off">(), cpu_off);
    set(name<"_mem_on">(), mem_on);
    set(name<"_mem_off">(), mem_off);
    set(name<"_on_sample">(), on_sample);

    nb::object zero = nb::int_(0);
    set(name<"_overloaded">(), Py_False);
    set(name<"_on_streak">(), zero);
    set(name<"_off_streak">(), zero);
    set(name<"_running">(), Py_False);
    set(name<"_thread">(), Py_None);
    set(name<"_proc">(), Py_None);
    set(name<"_ncpu">(), nb::int_(1));
    set(name<"_children">(), nb::dict());
    set(name<"_gpu_ready">(), Py_False);
    set(name<"_gpu_handles">(), nb::list());
    set(name<"_nvml_inited">(), Py_False);
    set(name<"_last_gpu_bad">(), Py_False);
    // Its attributes in a dictionary with a table of its own, whose every
    // store a dictionary watcher sees (few attributes would otherwise live in
    // the object itself, unseen): the monitor's readings keep the flag until
    // a store comes (core/kept_reading.hpp).
    nb::object attributes = check(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!watchable(attributes.ptr())) {
        nb::dict own;
        check(PyDict_Update(own.ptr(), attributes.ptr()));
        // Through the class's setter, which also stops the object storing
        // into its own values (PyObject_GenericSetDict would not).
        nb::setattr(self, name<"__dict__">(), own);
    }
    return nb::none();
}

// The constructor's parameters with their defaults; those that name
// settings are bound at import, as a Python default argument is.
using Init = support::Signed<
    "_LoadGate.__init__",
    "self, clock, sample_source=None, sample_interval=_SAMPLE_INTERVAL, n_on=_HYST_ON, "
    "n_off=_HYST_OFF, cpu_on=90.0, cpu_off=70.0, mem_on=_MEM_ON, mem_off=_MEM_OFF, "
    "on_sample=None",
    init>;

nb::object gpu_pressure(nb::handle, nb::handle self) {
    // `_overloaded and _last_gpu_bad`: two separate reads, each of a whole value.
    nb::object overloaded = nb::getattr(self, name<"_overloaded">());
    return truthy(overloaded) ? nb::getattr(self, name<"_last_gpu_bad">()) : overloaded;
}

nb::object sustained_overloaded(nb::handle, nb::handle self) {
    return nb::getattr(self, name<"_overloaded">());
}

// Process sampling with psutil, which is optional: without it `_proc` stays
// None and every later sample fails at its own import.
void prepare_process_sampling(nb::handle self) {
    on_exception(
        [&] {
            nb::object psutil = check(PyImport_ImportModule("psutil"));
            nb::object proc = nb::getattr(psutil, name<"Process">())();
            nb::setattr(self, name<"_proc">(), proc);
            nb::object count = nb::getattr(psutil, name<"cpu_count">())(nb::arg("logical") = true);
            nb::object one = nb::int_(1);
            nb::setattr(self, name<"_ncpu">(), support::larger(truthy(count) ? count : one, one));
            // cpu_percent(None) compares with the previous reading: prime it.
            call_method(proc, name<"cpu_percent">(), Py_None);
            call_method(self, name<"_refresh_children">());
        },
        [&](nb::python_error&) { nb::setattr(self, name<"_proc">(), Py_None); });
}

nb::object start(nb::handle module, nb::handle self) {
    if (truthy(nb::getattr(self, name<"_running">()))) return nb::none();
    if (nb::getattr(self, name<"_sample_source">()).is_none()) {
        prepare_process_sampling(self);
        call_method(self, name<"_init_gpu">());
    }
    pause_sampling_at_forks(module);
    nb::setattr(self, name<"_running">(), Py_True);
    start_sampling_thread(module, self);
    return nb::none();
}

// Waits, at most kStopWaitSeconds in all, for the cycles of the gate under
// way, so that a stopped gate calls nobody back; a thread that waits between
// two samples ends without being waited for.
void wait_for_cycles(nb::handle module, nb::handle gate) {
    nb::object current = nb::getattr(global(module, name<"threading">()), "current_thread")();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStopWaitSeconds);
    for (nb::object& thread : threads_in_a_cycle(gate)) {
        if (thread.is(current)) continue;  // stop() called back from the cycle itself
        std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0) return;
        nb::dict kwargs;
        kwargs["timeout"] = nb::float_(left.count());
        check(PyObject_Call(nb::getattr(thread, name<"join">()).ptr(), nb::tuple().ptr(), kwargs.ptr()));
    }
}

nb::object stop(nb::handle module, nb::handle self) {
    nb::setattr(self, name<"_running">(), Py_False);
    nb::setattr(self, name<"_thread">(), Py_None);
    wake_sampling_threads(self);
    wait_for_cycles(module, self);
    if (!truthy(nb::getattr(self, name<"_nvml_inited">()))) return nb::none();
    nb::object pynvml = global(module, name<"_pynvml">())();
    if (!pynvml.is_none())
        ignoring_exceptions([&] { call_method(pynvml, name<"nvmlShutdown">()); });
    nb::setattr(self, name<"_nvml_inited">(), Py_False);
    nb::setattr(self, name<"_gpu_ready">(), Py_False);
    // A new list: a sample still walking the old one is not disturbed.
    nb::setattr(self, name<"_gpu_handles">(), nb::list());
    return nb::none();
}

PyMethodDef gpu_pressure_def = OSTREL_METHOD(gpu_pressure, "_LoadGate.gpu_pressure", "");
PyMethodDef sustained_overloaded_def =
    OSTREL_METHOD(sustained_overloaded, "_LoadGate.sustained_overloaded", "");
PyMethodDef start_def = OSTREL_METHOD(start, "_LoadGate.start", "");
PyMethodDef stop_def = OSTREL_METHOD(stop, "_LoadGate.stop", "");

}  // namespace

void add_load_gate_class(nb::handle module) {
    nb::object gate = support::make_class(module, "_LoadGate", nb::make_tuple(), nb::dict());
    support::add_init(module, gate, Init::bind(module));
    for (PyMethodDef* def : {&gpu_pressure_def, &step_def, &sustained_overloaded_def,
                             &start_def, &stop_def, &init_gpu_def, &refresh_children_def,
                             &gpu_devices_def, &sample_def, &loop_def})
        support::add_self_method(gate, def);
    module_state.gate_class.capture(gate, module);
    nb::setattr(module, name<"_LoadGate">(), gate);
}

}  // namespace ostrel::redadara

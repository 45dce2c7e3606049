// _LoadGate._sample and _refresh_children: this process tree's share of the
// machine's CPU, the memory marker and the GPU flag, measured with psutil.
// Every CPU reading is `cpu_percent(None)`, which compares with the previous
// reading of the same process object instead of waiting an interval; so the
// gate keeps its process objects across samples and primes each new one.

#include "prelude.hpp"
#include "load/gate.hpp"

namespace ostrel::redadara::load {

namespace {

nb::object cpu_reading(nb::handle process) {
    return call_method(process, name<"cpu_percent">(), Py_None);
}

double resident_bytes(nb::handle process) {
    return to_double(nb::getattr(call_method(process, name<"memory_info">()), "rss"));
}

void untrack(nb::handle children, nb::handle pid) {
    nb::getattr(children, name<"pop">())(pid, nb::none());
}

// list(mapping.<view>()): entries are added and removed while it is walked.
template <support::Literal View>
nb::object snapshot(nb::handle mapping) {
    return check(PySequence_List(call_method(mapping, name<View>()).ptr()));
}

nb::object refresh_children(nb::handle, nb::handle self) {
    nb::object total = nb::float_(0.0);
    nb::object proc = nb::getattr(self, name<"_proc">());
    if (proc.is_none()) return total;
    // All descendants, keyed by pid, in listing order. Only this call
    // sees `live`, so walking it while calling into Python is safe.
    nb::dict live;
    bool listed = true;
    on_exception(
        [&] {
            nb::object listing = nb::getattr(proc, name<"children">())(nb::arg("recursive") = true);
            for (nb::handle process : listing) live[nb::getattr(process, name<"pid">())] = process;
        },
        [&](nb::python_error&) { listed = false; });
    if (!listed) return total;

    nb::object children = nb::getattr(self, name<"_children">());
    for (auto [pid, process] : live) {
        if (contains(children, pid)) continue;
        ignoring_exceptions([&] { cpu_reading(process); });
        children[pid] = process;
    }
    for (nb::handle pid : snapshot<"keys">(children))
        if (!live.contains(pid)) untrack(children, pid);
    for (nb::handle entry : snapshot<"items">(children)) {
        nb::object pid = entry[0];
        on_exception([&] { total += cpu_reading(entry[1]); },
                     [&](nb::python_error&) { untrack(children, pid); });
    }
    return total;
}

// The memory marker: `mem_on` + 1.0 when the machine's memory is more than
// `mem_on` percent used and this process tree holds more than `_PROC_RSS_MIN`
// percent of it; memory that other programs use on their own does not count.
nb::object memory_marker(nb::handle module, nb::handle self, nb::handle psutil) {
    nb::object vm = nb::getattr(psutil, name<"virtual_memory">())();
    double total = to_double(nb::getattr(vm, name<"total">()));
    if (total == 0.0) total = 1.0;
    double sys_used = (total - to_double(nb::getattr(vm, name<"available">()))) / total * 100.0;

    double rss = 0.0;
    nb::object proc = nb::getattr(self, name<"_proc">());
    if (!proc.is_none()) ignoring_exceptions([&] { rss += resident_bytes(proc); });
    for (nb::handle child : snapshot<"values">(nb::getattr(self, name<"_children">())))
        ignoring_exceptions([&] { rss += resident_bytes(child); });
    double proc_frac = rss / total * 100.0;

    nb::object mem_on = nb::getattr(self, name<"_mem_on">());
    if (compare(nb::float_(sys_used), mem_on, Py_GT) &&
        compare(nb::float_(proc_frac), global(module, name<"_PROC_RSS_MIN">()), Py_GT))
        return mem_on + nb::float_(1.0);
    return nb::float_(0.0);
}

nb::object sample(nb::handle module, nb::handle self) {
    nb::object source = nb::getattr(self, name<"_sample_source">());
    if (!source.is_none()) return source();
    nb::object psutil = check(PyImport_ImportModule("psutil"));

    nb::object cpu = nb::float_(0.0);
    nb::object proc = nb::getattr(self, name<"_proc">());
    if (!proc.is_none()) ignoring_exceptions([&] { cpu += cpu_reading(proc); });
    cpu += call_method(self, name<"_refresh_children">());
    // psutil counts 100 per busy logical CPU: this is the tree's share of the machine.
    cpu /= nb::getattr(self, name<"_ncpu">());

    nb::object marker = nb::float_(0.0);
    ignoring_exceptions([&] { marker = memory_marker(module, self, psutil); });
    nb::object gpu_bad = global(module, name<"_reduce_gpu_pressure">())(
        call_method(self, name<"_gpu_devices">()));
    return nb::make_tuple(cpu, marker, gpu_bad);
}

}  // namespace

PyMethodDef refresh_children_def =
    OSTREL_METHOD(refresh_children, "_LoadGate._refresh_children", "");
PyMethodDef sample_def = OSTREL_METHOD(sample, "_LoadGate._sample", "");

}  // namespace ostrel::redadara::load

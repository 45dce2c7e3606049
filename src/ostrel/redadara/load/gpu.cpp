// GPU sensing through NVML (the optional pynvml bindings): the module
// functions `_pynvml` and `_reduce_gpu_pressure`, and the gate's `_init_gpu`
// and `_gpu_devices`. The GPU flag is set only when every GPU whose memory
// can be read is nearly full and mostly held by processes outside this tree.

#include "prelude.hpp"
#include "core/settings.hpp"
#include "load/gate.hpp"
#include "support/context.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

using namespace load;

// `with warnings.catch_warnings(): warnings.simplefilter("ignore"); import pynvml`
nb::object import_quietly(nb::handle module) {
    nb::object warnings = global(module, name<"warnings">());
    nb::object pynvml;
    support::with(nb::getattr(warnings, name<"catch_warnings">())(), [&] {
        nb::getattr(warnings, name<"simplefilter">())("ignore");
        pynvml = check(PyImport_ImportModule("pynvml"));
    });
    return pynvml;
}

nb::object pynvml_module(nb::handle module) {
    nb::object pynvml = nb::none();
    ignoring_exceptions([&] { pynvml = import_quietly(module); });
    return pynvml;
}

nb::object reduce_gpu_pressure(nb::handle module, nb::handle devices) {
    if (!truthy(devices)) return nb::bool_(false);
    // Read at every call, so a change takes effect at the next sample.
    nb::object env_float = global(module, name<"_env_float">());
    nb::object free_min =
        env_float("OSTREL_REDADARA_GPU_FREE_MIN", global(module, name<"_GPU_FREE_MIN">()));
    nb::object others_min =
        env_float("OSTREL_REDADARA_GPU_OTHERS_MIN", global(module, name<"_GPU_OTHERS_MIN">()));
    for (nb::handle report : devices) {
        nb::object get = nb::getattr(report, name<"get">());
        bool saturated = truthy(get("attrib_ok", false)) &&
                         compare(get("free_pct", 100.0), free_min, Py_LT) &&
                         compare(get("others_pct", 0.0), others_min, Py_GE);
        if (!saturated) return nb::bool_(false);
    }
    return nb::bool_(true);
}

nb::object init_gpu(nb::handle module, nb::handle self) {
    // A blank list hides every device; any other value watches all that NVML counts.
    nb::object visible = environ_get(module, nb::str("CUDA_VISIBLE_DEVICES"));
    if (!visible.is_none() && !truthy(call_method(visible, name<"strip">())))
        return nb::none();
    nb::object pynvml = global(module, name<"_pynvml">())();
    if (pynvml.is_none()) return nb::none();
    on_exception(
        [&] {
            nb::getattr(pynvml, name<"nvmlInit">())();
            // From here on a shutdown is owed, whatever fails next.
            nb::setattr(self, name<"_nvml_inited">(), Py_True);
            nb::object count = nb::getattr(pynvml, name<"nvmlDeviceGetCount">())();
            nb::list handles;
            for (nb::handle index : global(module, name<"range">())(count))
                handles.append(nb::getattr(pynvml, name<"nvmlDeviceGetHandleByIndex">())(index));
            nb::setattr(self, name<"_gpu_handles">(), handles);
            nb::object zero = nb::int_(0);
            nb::setattr(self, name<"_gpu_ready">(),
                        check(PyObject_RichCompare(count.ptr(), zero.ptr(), Py_GT)));
        },
        [&](nb::python_error&) {
            nb::setattr(self, name<"_gpu_ready">(), Py_False);
            nb::setattr(self, name<"_gpu_handles">(), nb::list());
        });
    return nb::none();
}

// The report of one device: its free memory, the memory that processes
// outside `my_pids` hold (both in percent of its total), and whether every
// process's use was known.
nb::object device_report(nb::handle pynvml, nb::handle device, nb::handle my_pids) {
    nb::object memory = nb::getattr(pynvml, name<"nvmlDeviceGetMemoryInfo">())(device);
    double total = to_double(nb::getattr(memory, name<"total">()));
    if (total == 0.0) total = 1.0;
    double free_pct = to_double(nb::getattr(memory, name<"free">())) / total * 100.0;
    bool attrib_ok = true;
    double others = 0.0;
    on_exception(
        [&] {
            nb::object processes =
                nb::getattr(pynvml, name<"nvmlDeviceGetComputeRunningProcesses">())(device);
            for (nb::handle process : processes) {
                nb::object used = attr_or(process, name<"usedGpuMemory">(), Py_None);
                if (used.is_none()) {
                    attrib_ok = false;
                    continue;
                }
                if (!contains(my_pids, nb::getattr(process, name<"pid">()))) others += to_double(used);
            }
        },
        // A list read only in part leaves the use unattributed.
        [&](nb::python_error&) { attrib_ok = false; });
    nb::dict report;
    report["free_pct"] = free_pct;
    report["others_pct"] = others / total * 100.0;
    report["attrib_ok"] = attrib_ok;
    return report;
}

nb::object gpu_devices(nb::handle module, nb::handle self) {
    nb::list reports;
    if (!truthy(nb::getattr(self, name<"_gpu_ready">()))) return reports;
    nb::object pynvml = global(module, name<"_pynvml">())();
    if (pynvml.is_none()) return reports;
    nb::object my_pids =
        check(PySet_New(nb::getattr(self, name<"_children">()).ptr()));
    nb::object own_pid = nb::getattr(global(module, name<"os">()), "getpid")();
    check(PySet_Add(my_pids.ptr(), own_pid.ptr()));
    // A stop replaces the list instead of emptying it, so this walk is
    // undisturbed; NVML errors after the shutdown drop the devices concerned.
    for (nb::handle device : nb::getattr(self, name<"_gpu_handles">()))
        ignoring_exceptions([&] { reports.append(device_report(pynvml, device, my_pids)); });
    return reports;
}

}  // namespace

PyMethodDef load_functions[] = {
    OSTREL_DEF(pynvml_module, "_pynvml", ""),
    OSTREL_DEF(reduce_gpu_pressure, "_reduce_gpu_pressure", "devices"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef load::init_gpu_def = OSTREL_METHOD(init_gpu, "_LoadGate._init_gpu", "");
PyMethodDef load::gpu_devices_def = OSTREL_METHOD(gpu_devices, "_LoadGate._gpu_devices", "");

}  // namespace ostrel::redadara

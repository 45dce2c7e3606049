// What each part of `ostrel.redadara` contributes to the module body.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Methods of `_RedadaraMonitor`, one null-terminated table per part, in the
// order the class namespace lists them.
extern PyMethodDef monitor_dispatch_methods[];    // decision/dispatch.cpp
extern PyMethodDef monitor_admission_methods[];   // decision/admission.cpp
extern PyMethodDef monitor_forward_methods[];     // interception/forward.cpp
extern PyMethodDef monitor_wrapping_methods[];    // interception/wrapping.cpp
extern PyMethodDef monitor_user_code_methods[];   // interception/user_code.cpp
extern PyMethodDef monitor_heaviness_methods[];   // analysis/heaviness.cpp
extern PyMethodDef monitor_pressure_methods[];    // load/pressure.cpp
extern PyMethodDef monitor_safety_methods[];          // analysis/safety_chain.cpp
extern PyMethodDef monitor_self_mutation_methods[];   // analysis/self_mutation.cpp
extern PyMethodDef monitor_callee_walk_methods[];     // analysis/callee_walk.cpp
extern PyMethodDef monitor_payload_size_methods[];    // analysis/payload_size.cpp
extern PyMethodDef monitor_picklability_methods[];    // analysis/picklability.cpp
extern PyMethodDef monitor_client_methods[];      // remote/outbound/client_lifecycle.cpp
extern PyMethodDef monitor_cloud_methods[];       // remote/cloud_execute.cpp
extern PyMethodDef monitor_by_value_methods[];    // remote/outbound/by_value.cpp
extern PyMethodDef monitor_gpu_methods[];         // remote/outbound/gpu_pin.cpp
extern PyMethodDef monitor_writeback_methods[];   // remote/writeback/writeback.cpp

// Module-level functions.
extern PyMethodDef interception_functions[];      // interception/sig_key.cpp
extern PyMethodDef user_code_functions[];         // interception/user_code.cpp
extern PyMethodDef analysis_functions[];          // analysis/heaviness.cpp
extern PyMethodDef load_functions[];              // load/gpu.cpp
extern PyMethodDef self_mutation_functions[];     // analysis/self_mutation.cpp
extern PyMethodDef live_cuda_functions[];         // analysis/live_cuda.cpp
extern PyMethodDef payload_size_functions[];      // analysis/payload_size.cpp
extern PyMethodDef picklability_functions[];      // analysis/picklability.cpp
extern PyMethodDef state_class_functions[];       // remote/writeback/state_class.cpp
extern PyMethodDef sync_functions[];              // remote/writeback/sync_functions.cpp

// Classes and the rest of the module body.
void add_shims(nanobind::handle module);             // remote/run/shims.cpp
void add_atom_functions(nanobind::handle module);    // remote/writeback/atoms.cpp
void add_wrapper_classes(nanobind::handle module);   // interception/wrappers.cpp
void add_load_gate_class(nanobind::handle module);   // load/load_gate.cpp
void add_monitor_class(nanobind::handle module);     // core/monitor.cpp
// What the module keeps of `inspect` and `ast` when it binds them.
void capture_inspect_predicates(nanobind::handle inspect);  // analysis/safety_chain.cpp
void capture_ast_walk(nanobind::handle ast);                // analysis/syntax_tree.cpp
void add_entry(nanobind::handle module);             // core/entry.cpp

}  // namespace ostrel::redadara

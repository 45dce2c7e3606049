// The function tables of `ostrel.pool`, one per concern, added to the
// module in the order of this list.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::pool {

extern PyMethodDef frame_functions[];         // _resolve_auth, _params, _raise_for_status
extern PyMethodDef pool_functions[];          // share, list_items, remove, list_datasets,
                                              // get_dataset
extern PyMethodDef environment_functions[];   // save/list/get/delete_environment
extern PyMethodDef requirements_functions[];  // parse_requirements_text, merge_environment
extern PyMethodDef dataset_functions[];       // fetch_dataset_entries

}  // namespace ostrel::pool

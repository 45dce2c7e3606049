// File and directory arguments as carriers: what each file adds to the
// module body, in the body's order.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::stowage {

// `resolve_file_args`, `_is_local_file`, `_is_local_dir`,
// `_string_written_as_path`, `_resolve_one` (file_args.cpp).
void add_file_args(nanobind::handle module);

// `_RemoteFile`, `_RemoteDir` and the lock of their write-outs (carriers.cpp).
void add_carriers(nanobind::handle module);

// `_zip_directory` (dir_packing.cpp).
void add_directory_packing(nanobind::handle module);

inline void add_file_carriers(nanobind::handle module) {
    add_file_args(module);
    add_carriers(module);
    add_directory_packing(module);
}

}  // namespace ostrel::stowage

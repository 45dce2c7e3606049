// What each part of `ostrel.stowage` contributes to the module body, in the
// order the body adds them.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::stowage {

// The import-time settings and fixed constants.
void add_settings(nanobind::handle module);          // settings.cpp

// Module-level functions.
extern PyMethodDef stream_functions[];               // upload/byte_stream.cpp: _stream_bytes
extern PyMethodDef size_functions[];                 // size_estimate.cpp
extern PyMethodDef multipart_functions[];  // upload/multipart_upload.cpp: _multipart_plan
void add_byte_stream_type(nanobind::handle module);  // upload/byte_stream.cpp
void add_pickled_payload_type(nanobind::handle module);  // upload/pickled_payload.cpp
void add_resolving_wrapper(nanobind::handle module); // resolving_wrapper.cpp

// Methods of `DataOffloader`, one null-terminated table per file, in the
// order the class lists them.
extern PyMethodDef offloader_state_methods[];        // offloader_class.cpp
extern PyMethodDef offloader_methods[];              // offloader.cpp
extern PyMethodDef direct_methods[];                 // upload/direct_upload.cpp
extern PyMethodDef multipart_methods[];              // upload/multipart_upload.cpp
extern PyMethodDef legacy_methods[];                 // upload/legacy_upload.cpp
extern PyMethodDef flush_methods[];                  // flush.cpp
void add_offloader_class(nanobind::handle module);   // offloader_class.cpp

}  // namespace ostrel::stowage

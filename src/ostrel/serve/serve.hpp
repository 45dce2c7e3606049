// The pieces of `ostrel.serve` and the helpers they share. Every piece finds
// the module's names (constants, functions, standard modules) in the module
// namespace at each use, so a replacement assigned on the module takes
// effect at its next use.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "module_state.hpp"

namespace ostrel::serve {

// Marker lines: `_emit`, `_session_info` and, after `_TurnAlive`, `_emit_token`.
extern PyMethodDef emit_functions[];
extern PyMethodDef token_functions[];

// Handler call and the lazy chunk sequence: `_call_handler`, `_iter_response`.
// (The chunk sequence type itself: chunks.hpp.)
extern PyMethodDef response_functions[];

// Session input: `_read_new_lines`, `_parse_input`.
extern PyMethodDef input_functions[];

// `_TurnAlive`.
nanobind::object make_turn_alive(nanobind::handle module);

// `serve_loop`, whose `input_path` default is the module's `INPUT_PATH` now.
void add_serve_loop(nanobind::handle module);

// The fields of one marker line joined by single spaces, each formatted as
// an f-string would format it.
nanobind::object marker_line(std::initializer_list<nanobind::handle> fields);

// Writes `line` through the module's `_emit`.
void emit(nanobind::handle module, nanobind::handle line);

// `_emit_token(turn, chunk)` through the module global.
void emit_token_line(nanobind::handle module, nanobind::handle turn, nanobind::handle chunk);

// Notes the standard library's functions that the token line may run in
// C++ while the module still binds them; called once at import.
void capture_stdlib(nanobind::handle module);

// `alive.stop()`.
void stop_alive(nanobind::handle alive);

// base64.b64encode(text.encode("utf-8")).decode("ascii"), with the module's
// `base64`.
nanobind::object base64_text(nanobind::handle module, nanobind::handle text);

}  // namespace ostrel::serve

// Opening the session input file without trusting what sits at its path.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::serve {

// Raises PermissionError, naming the path, when `path` is a symbolic link
// (dangling or not) or a file that another user owns. A path that cannot be
// examined is left to the opens to report.
void refuse_foreign_input(nanobind::handle module, nanobind::handle path);

// Creates the file empty, with mode 0600, when it is missing; an OSError
// is ignored.
void create_if_missing(nanobind::handle module, nanobind::handle path);

// open(path, "r", encoding="utf-8"), refused as above.
nanobind::object open_input(nanobind::handle module, nanobind::handle path);

}  // namespace ostrel::serve

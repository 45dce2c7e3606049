// Handlers that run around fork(), registered once.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"
#include "support/objects.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// os.register_at_fork(before=..., after_in_parent=..., after_in_child=...)
// with the `os` module given, each a def bound to `self` (a null def is left
// out); `registered` is set once the registration took, so that a caller
// registers once and a refused registration (at interpreter exit), which
// raises, is tried again at the caller's next need.
inline void register_at_fork(nb::handle os, PyMethodDef* before, PyMethodDef* after_in_parent,
                             PyMethodDef* after_in_child, nb::handle self, bool& registered) {
    nb::dict kwargs;
    for (auto [key, def] : {std::pair{"before", before}, {"after_in_parent", after_in_parent},
                            {"after_in_child", after_in_child}})
        if (def) kwargs[key] = check(PyCFunction_New(def, self.ptr()));
    apply(nb::getattr(os, "register_at_fork"), nb::tuple(), kwargs);
    registered = true;
}

// The same with a handler in each child of fork() alone.
inline void run_in_fork_children(nb::handle os, PyMethodDef* def, nb::handle self,
                                 bool& registered) {
    register_at_fork(os, nullptr, nullptr, def, self, registered);
}

}  // namespace ostrel::support

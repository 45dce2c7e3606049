// A handler that runs in each child of fork(), registered once.
#pragma once

#include <nanobind/nanobind.h>

#include "support/errors.hpp"
#include "support/objects.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// os.register_at_fork(after_in_child=<def bound to `self`>) with the `os`
// module given; `registered` is set once the registration took, so that a
// caller registers once and a refused registration (at interpreter exit),
// which raises, is tried again at the caller's next need.
inline void run_in_fork_children(nb::handle os, PyMethodDef* def, nb::handle self,
                                 bool& registered) {
    nb::object handler = check(PyCFunction_New(def, self.ptr()));
    nb::dict kwargs;
    kwargs["after_in_child"] = handler;
    apply(nb::getattr(os, "register_at_fork"), nb::tuple(), kwargs);
    registered = true;
}

}  // namespace ostrel::support

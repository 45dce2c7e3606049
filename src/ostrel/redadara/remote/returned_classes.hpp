// Classes that come back from the remote side.
//
// cloudpickle ships a class defined in the main script, or in a module
// registered for pickling by value, together with its attributes; loading
// it in the process that defined it writes those attributes back into the
// live class. Its methods would then be the remote copies, with globals
// frozen as they were for the call, its class-level containers the remote
// copies, `__module__` the remote one, and the monitor's method wrappers
// gone. So the namespaces of the classes a reply can bring back are copied
// before each remote run and set back after it: the caller's classes stay
// as they were, and only the write-back changes the caller's state.
#pragma once

#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

class ClassNamespaces {
public:
    // Copies the namespaces of the classes of the call's own module, the
    // main script and the modules registered for pickling by value (and the
    // classes nested in them), of the call's arguments, and of the classes
    // the monitor wraps.
    ClassNamespaces(nanobind::handle module, nanobind::handle monitor, nanobind::handle func,
                    nanobind::handle args, nanobind::handle kwargs);

    // Sets back every attribute the run changed, added or removed; under
    // the monitor's scope lock, so that a wrapper is put back only while
    // the monitor still wraps the class.
    void restore();

private:
    void add(nanobind::handle cls, int depth);
    void add_classes_of(nanobind::handle namespace_);
    bool travels_by_value(PyTypeObject* type, nanobind::handle namespace_) const;

    nanobind::handle monitor_;
    nanobind::set seen_;      // the ids of the classes looked at
    nanobind::set by_value_;  // the names of the modules pickled by value
    std::vector<std::pair<nanobind::object, nanobind::object>> copies_;  // (class, namespace copy)
};

}  // namespace ostrel::redadara

#include "remote/returned_classes.hpp"

#include "prelude.hpp"
#include "support/py_lock.hpp"

namespace ostrel::redadara {

namespace {

// Whether `current` is the remote copy of `original`: a plain function with
// equal code, not the original itself (which the program may have put back).
bool round_tripped(nb::handle current, nb::handle original) {
    if (!PyFunction_Check(current.ptr()) || current.is(original)) return false;
    nb::object code = nb::getattr(current, name<"__code__">());
    return code.equal(nb::getattr(original, name<"__code__">()));
}

}  // namespace

void restore_method_wrappers(nb::handle module, nb::handle monitor) {
    if (!truthy(nb::getattr(monitor, name<"_wrapped_classes">()))) return;
    // Under the lock of wrapping and unwrapping: a stop() meanwhile leaves
    // no wrapper behind.
    support::LockGuard hold(nb::getattr(monitor, name<"_scope_lock">()));
    nb::object classes = nb::getattr(monitor, name<"_wrapped_classes">());
    nb::object descriptor_class;
    for (nb::handle entry : check(PySequence_List(call_method(classes, name<"values">()).ptr()))) {
        nb::object cls = nb::borrow(entry)[0];
        nb::object namespace_ = nb::getattr(cls, name<"__dict__">());
        for (nb::handle item : nb::borrow(entry)[1]) {
            nb::object attr_name = nb::borrow(item)[0], original = nb::borrow(item)[1];
            nb::object current = call_method(namespace_, name<"get">(), attr_name);
            if (!round_tripped(current, original)) continue;
            if (!descriptor_class.is_valid())
                descriptor_class = global(module, name<"_RedadaraMethod">());
            nb::setattr(cls, attr_name, descriptor_class(original, monitor, attr_name));
        }
    }
}

}  // namespace ostrel::redadara

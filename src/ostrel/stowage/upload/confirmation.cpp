// The check of the store's answers; see confirmation.hpp.

#include "prelude.hpp"
#include "upload/confirmation.hpp"

namespace ostrel::stowage {

bool confirms(nb::handle answer, nb::handle data_key, nb::handle size) {
    if (!PyDict_Check(answer.ptr())) return false;
    nb::object key = support::dict_entry(answer, name<"data_key">());
    nb::object stored = support::dict_entry(answer, name<"size">());
    if (!key.is_valid() || !stored.is_valid()) return false;
    // JSON's true reads as 1: a flag is no byte count.
    if (!PyLong_Check(stored.ptr()) || PyBool_Check(stored.ptr())) return false;
    return key.equal(data_key) && stored.equal(size);
}

void check_completion(nb::handle reply, nb::handle data_key, nb::handle size) {
    py_method(reply, name<"raise_for_status">());
    nb::object answer = support::on_exception([&] { return py_method(reply, name<"json">()); },
                                              [] { return nb::object(nb::none()); });
    if (confirms(answer, data_key, size)) return;
    nb::object text = nb::getattr(reply, "text");
    nb::object shown = text[nb::slice(nb::none(), nb::int_(200), nb::none())];
    PyErr_Format(PyExc_RuntimeError, "answered %R, which does not confirm data key %R of %S bytes",
                 shown.ptr(), data_key.ptr(), size.ptr());
    throw nb::python_error();
}

}  // namespace ostrel::stowage

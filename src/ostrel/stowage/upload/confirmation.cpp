// The check of the store's answers; see confirmation.hpp.

#include "prelude.hpp"
#include "upload/confirmation.hpp"

namespace ostrel::stowage {

bool contradicts(nb::handle answer, nb::handle data_key, nb::handle size) {
    if (!PyDict_Check(answer.ptr())) return false;
    nb::object key = support::dict_entry(answer, name<"data_key">());
    if (key.is_valid() && !key.is_none() && !key.equal(data_key)) return true;
    // A number other than the size sent; JSON's true and false are no
    // byte counts, and a null or a text says nothing of one.
    nb::object stored = support::dict_entry(answer, name<"size">());
    if (!stored.is_valid() || PyBool_Check(stored.ptr())) return false;
    if (!PyLong_Check(stored.ptr()) && !PyFloat_Check(stored.ptr())) return false;
    return !stored.equal(size);
}

void check_answer(nb::handle reply, nb::handle data_key, nb::handle size) {
    nb::object answer = support::on_exception([&] { return py_method(reply, name<"json">()); },
                                              [] { return nb::object(nb::none()); });
    if (!contradicts(answer, data_key, size)) return;
    nb::object text = nb::getattr(reply, "text");
    nb::object shown = text[nb::slice(nb::none(), nb::int_(200), nb::none())];
    PyErr_Format(PyExc_RuntimeError, "answered %R, which contradicts data key %R of %S bytes",
                 shown.ptr(), data_key.ptr(), size.ptr());
    throw nb::python_error();
}

void check_completion(nb::handle reply, nb::handle data_key, nb::handle size) {
    py_method(reply, name<"raise_for_status">());
    check_answer(reply, data_key, size);
}

}  // namespace ostrel::stowage

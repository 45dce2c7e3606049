// `estimate_arg_size` and `_shallow_size`: a cheap guess of a value's size
// from what it already knows (a byte count, a length), the top level of a
// container, or the interpreter's object size. Nothing is serialised.

#include "prelude.hpp"
#include "parts.hpp"

#include "support/program_signal.hpp"
#include "support/signature.hpp"

namespace ostrel::stowage {

namespace {

using support::optional_attr;
using support::to_int;

// An attribute that is present but None still counts, because is_valid() only tells a null handle
// from a real object.
bool has_attr(nb::handle obj, nb::handle key) { return optional_attr(obj, key).is_valid(); }

nb::object length_of(nb::handle obj) { return nb::int_(support::length(obj)); }

nb::object getsizeof(nb::handle module, nb::handle obj) {
    return py_method(global(module, name<"sys">()), name<"getsizeof">(), obj);
}

// Totals stay Python integers, so a sum of large sizes cannot overflow a C type.
nb::object add(nb::handle a, nb::handle b) { return check(PyNumber_Add(a.ptr(), b.ptr())); }

// The size of one item of a container. It has fewer rules than estimate(): a nested list counts
// for its own object only, and its items are never visited, so a list that contains itself ends
// too.
nb::object shallow_size(nb::handle module, nb::handle obj) {
    if (nb::object nbytes = optional_attr(obj, name<"nbytes">()); nbytes.is_valid())
        return to_int(nbytes);
    // The length of a str counts code points, so "é" adds 1 although its UTF-8 form takes two
    // bytes.
    if (PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()))
        return length_of(obj);
    return getsizeof(module, obj);
}

// The order of the rules decides the result, since one object can satisfy several. The first rule
// needs both names: an object with `_data` alone goes on to the later ones.
nb::object estimate(nb::handle module, nb::handle obj) {
    if (has_attr(obj, name<"_data">()) && has_attr(obj, name<"_filename">()))
        return length_of(nb::getattr(obj, name<"_data">()));
    if (nb::object nbytes = optional_attr(obj, name<"nbytes">()); nbytes.is_valid())
        return to_int(nbytes);
    if (nb::object usage_of = optional_attr(obj, name<"memory_usage">()); usage_of.is_valid()) {
        nb::object usage = support::apply(usage_of, nb::make_tuple(), kwargs({{"deep", Py_True}}));
        // A per-column result is reduced by its own sum(); a plain number has no such method and
        // is converted as it is.
        if (nb::object sum = optional_attr(usage, name<"sum">()); sum.is_valid())
            return to_int(py_call(sum));
        return to_int(usage);
    }
    if (PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()))
        return length_of(obj);
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        // The container's own size covers its references, not what they point to. [b"abc", "de"]
        // gives getsizeof(list) + 3 + 2, and an item listed twice is counted twice.
        nb::object total = getsizeof(module, obj);
        nb::object items = check(PyObject_GetIter(obj.ptr()));
        while (PyObject* item = PyIter_Next(items.ptr()))
            total = add(total, shallow_size(module, nb::steal(item)));
        // PyIter_Next returns null both at the end and on an error; without this test a failed
        // iteration would pass for a complete total.
        if (PyErr_Occurred()) throw nb::python_error();
        return total;
    }
    if (PyDict_Check(obj.ptr())) {
        nb::object total = getsizeof(module, obj);
        nb::object pairs = check(PyObject_GetIter(py_method(obj, name<"items">()).ptr()));
        while (PyObject* raw = PyIter_Next(pairs.ptr())) {
            nb::object pair = nb::steal(raw);
            nb::object key = pair[0], value = pair[1];
            // Key and value both count: {"ab": b"xyz"} adds 2 + 3 to the dict's own size.
            total = add(total, add(shallow_size(module, key), shallow_size(module, value)));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return total;
    }
    return getsizeof(module, obj);
}

// Any error gives 0, but not the program's alarm (program_signal.hpp),
// known here by its traceback: the estimate is too cheap to watch for it.
nb::object estimate_arg_size(nb::handle module, nb::handle obj) {
    return support::on_exception([&] { return estimate(module, obj); },
                                 [](nb::python_error& e) {
                                     // Has to come before the return, which drops the error for
                                     // good.
                                     support::pass_program_signal(e);
                                     return nb::object(nb::int_(0));
                                 });
}

}  // namespace

// Only `estimate_arg_size` has a handler that turns errors into 0; `_shallow_size` has none of its
// own.
PyMethodDef size_functions[] = {
    OSTREL_DEF(estimate_arg_size, "estimate_arg_size", "obj",
               R"(Estimate an argument's size in bytes, cheaply and without pickling it.

The first rule that applies gives the size: a file carrier's content
length; an nbytes attribute (arrays, tensors); memory_usage(deep=True)
summed (data frames); the length of bytes, bytearray and str (characters);
for a list, tuple or dict its own size plus the shallow size of each item
(one level, not recursive); else sys.getsizeof(). Any error of the
estimate gives 0.

Args:
    obj: the value to measure.

Returns:
    The estimate in bytes, 0 when it cannot be made.)"),
    OSTREL_DEF(shallow_size, "_shallow_size", "obj"),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace ostrel::stowage

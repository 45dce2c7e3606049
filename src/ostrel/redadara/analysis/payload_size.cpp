// The payload size estimate: how many bytes a call's arguments would take,
// without serialising anything. Arrays and tensors count from their
// metadata, strings and bytes by their length, containers from a sample of
// their leading items scaled to their length, the local files and
// directories an argument names from their entries' metadata
// (file_arguments.hpp), and summing stops once the limit is passed.

#include "analysis/call_values.hpp"
#include "analysis/file_arguments.hpp"
#include "core/records.hpp"
#include "methods.hpp"
#include "parts.hpp"
#include "prelude.hpp"
#include "support/module_attr.hpp"
#include "support/numbers.hpp"

namespace ostrel::redadara {

namespace {

using support::attr;

// Runs `read`, counting an `Exception` as `fallback` bytes.
template <class Read>
nb::object or_bytes(long fallback, Read&& read) {
    return support::on_exception(read, [&] { return nb::object(nb::int_(fallback)); });
}

// Deeply nested or self-containing data under a huge depth setting raises
// RecursionError where the same recursion written in Python would (two
// frames per level, `_obj_size` and `_sampled_size`, against the
// interpreter's recursion limit), long before the C stack runs out.
class Nesting {
public:
    Nesting() {
        if (++levels > Py_GetRecursionLimit() / 2) {
            --levels;
            support::raise(PyExc_RecursionError,
                           "maximum recursion depth exceeded while estimating a payload size");
        }
    }
    ~Nesting() { --levels; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    static inline thread_local int levels = 0;
};

nb::object plus_one(nb::handle depth) { return support::plus_in_place(depth, nb::int_(1)); }

nb::object size_of(nb::handle module, nb::handle obj, nb::handle depth);
nb::object sampled_size(nb::handle module, nb::handle seq, nb::handle depth);
using ObjSize = support::Signed<"_obj_size", "obj, depth", size_of>;
using SampledSize = support::Signed<"_sampled_size", "seq, depth", sampled_size>;

// `_obj_size(obj, depth)` through the module global.
nb::object size_global(nb::handle module, nb::handle obj, nb::handle depth) {
    return support::call_global<ObjSize>(module, obj, depth);
}

// The sizes of the sample's items at the next depth, summed and scaled to
// the `total` items of the container.
nb::object scaled_sum(nb::handle module, nb::handle sample, Py_ssize_t total, nb::handle depth) {
    nb::object inner = plus_one(depth);
    nb::object sum = nb::int_(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sample.ptr()); ++i)
        sum = support::plus_in_place(
            sum, size_global(module, nb::borrow(PyList_GET_ITEM(sample.ptr(), i)), inner));
    Py_ssize_t taken = PyList_GET_SIZE(sample.ptr());
    if (taken == 0 || total <= taken) return sum;
    // int(sum * n / len(sample)): true division, truncated toward zero.
    nb::object scaled = sum * nb::int_(total);
    return support::to_int(check(PyNumber_TrueDivide(scaled.ptr(), nb::int_(taken).ptr())));
}

// A container's items through `_sampled_size(seq, depth)`, whose plain form
// is computed on the leading items alone.
nb::object container_size(nb::handle module, nb::handle obj, Container kind, nb::handle depth) {
    support::GlobalFunction<SampledSize> sampled(module);
    if (!sampled.own()) return sampled(items_of(obj, kind), depth);
    Sample sample = sample_of(obj, kind, global(module, name<"_CONTAINER_SCAN_CAP">()));
    return scaled_sum(module, sample.items, sample.total, depth);
}

// sys.getsizeof(obj), or `fallback` bytes where it raises.
nb::object reported_size(nb::handle module, nb::handle obj, long fallback) {
    return or_bytes(fallback, [&] {
        return attr(global(module, name<"sys">()), name<"getsizeof">())(obj);
    });
}

nb::object size_of(nb::handle module, nb::handle obj, nb::handle depth) {
    PyObject* o = obj.ptr();
    // A number or None (the members of most lists) is none of the kinds
    // asked about below: no module is looked at for it.
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || o == Py_None ||
        PyComplex_CheckExact(o))
        return reported_size(module, obj, 512);
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyUnicode_Check(o))
        return nb::int_(support::length(obj));
    nb::object numpy = numpy_module(module);
    if (!numpy.is_none() && instance_of(obj, attr(numpy, name<"ndarray">())))
        return or_bytes(0, [&] { return support::to_int(nb::getattr(obj, name<"nbytes">())); });
    nb::object torch = torch_module(module);
    if (!torch.is_none() && instance_of(obj, attr(torch, name<"Tensor">())))
        return or_bytes(0, [&] {
            return support::to_int(call_method(obj, name<"element_size">()) *
                                   call_method(obj, name<"nelement">()));
        });
    Container kind = container_kind(obj);
    if (kind != Container::none && support::less(depth, global(module, name<"_SIZE_DEPTH">()))) {
        Nesting nesting;
        return container_size(module, obj, kind, depth);
    }
    return reported_size(module, obj, 512);
}

nb::object sampled_size(nb::handle module, nb::handle seq, nb::handle depth) {
    Py_ssize_t total = support::length(seq);
    nb::object cap = global(module, name<"_CONTAINER_SCAN_CAP">());
    nb::object sample;
    if (PyList_CheckExact(seq.ptr())) {
        sample = leading(seq, cap);
    } else {
        nb::object cut = check(PySlice_New(nullptr, cap.ptr(), nullptr));
        sample = check(PySequence_List(check(PyObject_GetItem(seq.ptr(), cut.ptr())).ptr()));
    }
    return scaled_sum(module, sample, total, depth);
}

}  // namespace

nb::object cheap_size(nb::handle module, nb::handle self, nb::handle call_args,
                      nb::handle call_kwargs) {
    nb::object total = nb::int_(0), zero = nb::int_(0);
    auto over = [&] {
        return support::greater(total, nb::getattr(self, name<"max_payload_bytes">()));
    };
    any_call_value(call_args, call_kwargs, [&](nb::handle value) {
        total = support::plus_in_place(total, size_global(module, value, zero));
        // The limit is read after every addition; the value that crosses
        // it is counted, the ones after it are never sized.
        if (over()) return true;
        // The files and trees it names go with it: counted from their
        // metadata, no further than the limit.
        nb::object left = nb::getattr(self, name<"max_payload_bytes">()) - total;
        total = support::plus_in_place(total, file_argument_bytes(module, value, left));
        return over();
    });
    return total;
}

PyMethodDef payload_size_functions[] = {
    OSTREL_SIGNED(ObjSize),
    OSTREL_SIGNED(SampledSize),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef monitor_payload_size_methods[] = {
    OSTREL_SIGNED(methods::CheapSize),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

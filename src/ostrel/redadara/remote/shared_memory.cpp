// Finding arguments whose buffers overlap, with a cheap pass over the
// argument types first: most calls hold no buffer at all. torch is looked at
// only when the program has loaded it.

#include "remote/shared_memory.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "analysis/call_values.hpp"
#include "core/records.hpp"
#include "prelude.hpp"
#include "remote/state.hpp"

namespace ostrel::redadara {

namespace {

// Where a tensor's storage lies: its device and the bytes it spans.
struct Extent {
    nb::object device;
    long long start, end;
};

long long as_address(nb::handle value) {
    nb::object index = check(PyNumber_Index(value.ptr()));
    long long n = PyLong_AsLongLong(index.ptr());
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// The tensor's whole storage: a view spans its base's storage, so two
// tensors over one storage overlap whichever elements they show.
Extent extent_of(nb::handle tensor) {
    nb::object storage = call_method(tensor, name<"untyped_storage">());
    long long start = as_address(call_method(storage, name<"data_ptr">()));
    long long size = as_address(call_method(storage, name<"nbytes">()));
    nb::object device = nb::getattr(storage, name<"device">());
    if (start < 0 || size < 0) return {device, 0, 0};
    return {device, start, start + std::min(size, LLONG_MAX - start)};
}

// Whether two extents overlap; a storage of no bytes, or at address 0 (no
// memory, as on the meta device), overlaps nothing.
bool overlapping(const Extent& a, const Extent& b) {
    if (a.start == 0 || b.start == 0 || a.start >= a.end || b.start >= b.end) return false;
    return a.start < b.end && b.start < a.end && a.device.equal(b.device);
}

// The buffers the write-back copies into, among the call's values: numpy
// arrays and bytearrays, torch tensors, and those among the attributes of
// instances.
class Buffers {
public:
    explicit Buffers(nb::handle module) : module_(module) {}

    void collect(nb::handle value) {
        if (take(value)) return;
        // Built-in values hold no attributes of their own.
        if (state::sealed_builtin(Py_TYPE(value.ptr()))) return;
        nb::object namespace_ = state::instance_dict(value);
        if (!namespace_.is_valid()) return;
        nb::object values = check(PyDict_Values(namespace_.ptr()));
        for (nb::handle attribute : values) take(attribute);
    }

    // Whether two distinct ones may overlap: arrays and bytearrays by
    // numpy's bounds test, tensors by their storages.
    bool overlap() { return arrays_overlap() || tensors_overlap(); }

private:
    bool arrays_overlap() {
        if (found_.size() < 2 || !any_array_) return false;
        nb::object may_share = nb::getattr(numpy(), name<"may_share_memory">());
        for (std::size_t i = 0; i < found_.size(); ++i)
            for (std::size_t j = i + 1; j < found_.size(); ++j)
                if (!found_[i].is(found_[j]) && truthy(support::call(may_share, found_[i], found_[j])))
                    return true;
        return false;
    }

    bool tensors_overlap() {
        if (tensors_.size() < 2) return false;
        std::vector<Extent> extents;
        for (const nb::object& tensor : tensors_) extents.push_back(extent_of(tensor));
        for (std::size_t i = 0; i < tensors_.size(); ++i)
            for (std::size_t j = i + 1; j < tensors_.size(); ++j)
                if (!tensors_[i].is(tensors_[j]) && overlapping(extents[i], extents[j]))
                    return true;
        return false;
    }

    bool take(nb::handle value) {
        bool array = false;
        if (!PyByteArray_Check(value.ptr())) {
            if (state::sealed_builtin(Py_TYPE(value.ptr()))) return false;
            nb::handle ndarray = array_type();
            array = ndarray.is_valid() && instance_of(value, ndarray);
            if (!array) {
                nb::handle tensor = tensor_type();
                if (!tensor.is_valid() || !instance_of(value, tensor)) return false;
                tensors_.push_back(nb::borrow(value));
                return true;
            }
        }
        any_array_ |= array;
        found_.push_back(nb::borrow(value));
        return true;
    }

    // numpy, when the program has loaded it; looked up once, at first need.
    nb::handle numpy() {
        if (!numpy_.is_valid()) numpy_ = numpy_module(module_);
        return numpy_;
    }

    nb::handle array_type() {
        if (!ndarray_.is_valid() && !numpy().is_none())
            ndarray_ = nb::getattr(numpy(), name<"ndarray">());
        return ndarray_;
    }

    // torch.Tensor, when the program has loaded torch (never imported here);
    // looked up once, at first need.
    nb::handle tensor_type() {
        if (!torch_.is_valid()) {
            torch_ = torch_module(module_);
            if (!torch_.is_none()) tensor_ = nb::getattr(torch_, name<"Tensor">());
        }
        return tensor_;
    }

    nb::handle module_;
    nb::object numpy_, ndarray_, torch_, tensor_;
    std::vector<nb::object> found_, tensors_;
    bool any_array_ = false;
};

// What the argument types alone tell, running no code: how many arguments
// may be buffers, and whether any is an instance with attributes.
struct TypeCount {
    int buffers_possible = 0;
    bool instances = false;
    bool known = false;  // false: the arguments are not a plain tuple and dict
};

TypeCount count_types(nb::handle args, nb::handle kwargs) {
    TypeCount count;
    if (!PyTuple_CheckExact(args.ptr()) || !PyDict_CheckExact(kwargs.ptr())) return count;
    count.known = true;
    auto look = [&](PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        if (PyByteArray_Check(value) || !state::sealed_builtin(type)) ++count.buffers_possible;
        count.instances |= type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
    };
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) look(PyTuple_GET_ITEM(args.ptr(), i));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) look(value);
    return count;
}

Buffers collected(nb::handle module, nb::handle args, nb::handle kwargs) {
    Buffers buffers(module);
    any_call_value(args, kwargs, [&](nb::handle value) {
        buffers.collect(value);
        return false;
    });
    return buffers;
}

}  // namespace

bool arguments_share_memory(nb::handle module, nb::handle args, nb::handle kwargs) {
    // Most calls hold at most one buffer and no instance: nothing can overlap.
    TypeCount count = count_types(args, kwargs);
    if (count.known && count.buffers_possible < 2 && !count.instances) return false;
    return collected(module, args, kwargs).overlap();
}

}  // namespace ostrel::redadara

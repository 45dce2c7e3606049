// Finding arguments whose buffers overlap, with a cheap pass over the
// argument types first: most calls hold no buffer at all.

#include "remote/shared_memory.hpp"

#include <vector>

#include "analysis/call_values.hpp"
#include "core/records.hpp"
#include "prelude.hpp"
#include "remote/state.hpp"

namespace ostrel::redadara {

namespace {

// The buffers the write-back copies into, among the call's values: numpy
// arrays and bytearrays, and those among the attributes of instances.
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

    bool any() const { return !found_.empty(); }

    // Whether two distinct ones may overlap, by numpy's bounds test.
    bool overlap() {
        if (found_.size() < 2 || !any_array_) return false;
        nb::object may_share = nb::getattr(numpy(), name<"may_share_memory">());
        for (std::size_t i = 0; i < found_.size(); ++i)
            for (std::size_t j = i + 1; j < found_.size(); ++j)
                if (!found_[i].is(found_[j]) && truthy(support::call(may_share, found_[i], found_[j])))
                    return true;
        return false;
    }

private:
    bool take(nb::handle value) {
        bool array = false;
        if (!PyByteArray_Check(value.ptr())) {
            if (state::sealed_builtin(Py_TYPE(value.ptr()))) return false;
            nb::handle ndarray = array_type();
            array = ndarray.is_valid() && instance_of(value, ndarray);
            if (!array) return false;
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

    nb::handle module_;
    nb::object numpy_, ndarray_;
    std::vector<nb::object> found_;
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

// Finding arguments whose buffers overlap, with a cheap pass over the
// argument types first: most calls hold no buffer at all. torch is looked at
// only when the program has loaded it.

#include "remote/writeback/shared_memory.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "analysis/call_values.hpp"
#include "core/records.hpp"
#include "interception/pickling.hpp"
#include "prelude.hpp"
#include "remote/writeback/instance_slots.hpp"
#include "remote/writeback/state.hpp"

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
        for (nb::handle attribute : instance_values(value)) take(attribute);
    }

    // The buffers among the members of a list, tuple or dict (its values),
    // at most `budget` of them looked at; returns what is left of it.
    Py_ssize_t collect_members(nb::handle value, Py_ssize_t budget) {
        PyObject* o = value.ptr();
        nb::object members;
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o))
            members = check(PySequence_Fast(o, ""));
        else if (PyDict_CheckExact(o))
            members = check(PyDict_Values(o));
        else
            return budget;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(members.ptr()) && budget > 0; ++i, --budget)
            take(PySequence_Fast_GET_ITEM(members.ptr(), i));
        return budget;
    }

    bool empty() const { return found_.empty() && tensors_.empty(); }

    // Whether two distinct ones may overlap: arrays and bytearrays by
    // numpy's bounds test, tensors by their storages.
    bool overlap() { return arrays_overlap() || tensors_overlap(); }

    // Whether one of these may overlap a distinct one of `other`'s.
    bool overlap(Buffers& other) {
        if ((any_array_ || other.any_array_) && !found_.empty() && !other.found_.empty()) {
            nb::object may_share = nb::getattr(numpy(), name<"may_share_memory">());
            for (const nb::object& mine : found_)
                for (const nb::object& theirs : other.found_)
                    if (!mine.is(theirs) && truthy(support::call(may_share, mine, theirs)))
                        return true;
        }
        for (const nb::object& mine : tensors_)
            for (const nb::object& theirs : other.tensors_)
                if (!mine.is(theirs) && overlapping(extent_of(mine), extent_of(theirs)))
                    return true;
        return false;
    }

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

// The names `code` and the code nested in it look up (globals and
// attribute names alike, as cloudpickle reads them to ship a function's
// globals), added to `names`.
void names_of(PyCodeObject* code, nb::handle names) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_names); ++i)
        check(PySet_Add(names.ptr(), PyTuple_GET_ITEM(code->co_names, i)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_consts); ++i) {
        PyObject* constant = PyTuple_GET_ITEM(code->co_consts, i);
        if (PyCode_Check(constant)) names_of(reinterpret_cast<PyCodeObject*>(constant), names);
    }
}

// At most this many functions, and members of containers in all, are
// looked at: the question is asked at every decision of a call that has a
// buffer among its arguments.
constexpr int kReachedFunctions = 64;
constexpr Py_ssize_t kReachedMembers = 1024;

// The buffers `func` reaches by name: its closure cells, its defaults and
// the globals its code names; the members of lists, tuples and dicts among
// them and the attributes of instances; and those of the functions it
// names that share its globals (its helpers), recursively.
void collect_reached(Buffers& reached, nb::handle func) {
    nb::object plain = plain_function_of(func);
    nb::object root = plain.is_valid() ? plain : nb::borrow(func);
    if (!PyFunction_Check(root.ptr())) return;
    PyObject* globals = PyFunction_GET_GLOBALS(root.ptr());
    std::vector<nb::object> queue{root};
    nb::object seen = check(PySet_New(nullptr));
    Py_ssize_t budget = kReachedMembers;
    auto look = [&](nb::handle value) {
        nb::object inner = plain_function_of(value);
        nb::handle fn = inner.is_valid() ? nb::handle(inner) : value;
        if (PyFunction_Check(fn.ptr())) {
            if (PyFunction_GET_GLOBALS(fn.ptr()) == globals) queue.push_back(nb::borrow(fn));
            return;
        }
        // A module's or a class's namespace is not the call's state.
        if (PyModule_Check(value.ptr()) || PyType_Check(value.ptr())) return;
        reached.collect(value);
        budget = reached.collect_members(value, budget);
    };
    for (int visited = 0; !queue.empty() && visited < kReachedFunctions;) {
        nb::object fn = queue.back();
        queue.pop_back();
        if (contains(seen, support::id_of(fn))) continue;
        support::set_add(seen, support::id_of(fn));
        ++visited;
        if (PyObject* closure = PyFunction_GET_CLOSURE(fn.ptr()))
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
                PyObject* cell = PyTuple_GET_ITEM(closure, i);
                if (!PyCell_Check(cell)) continue;
                nb::object content = nb::steal(PyCell_Get(cell));
                if (content.is_valid()) look(content);
            }
        if (PyObject* defaults = PyFunction_GET_DEFAULTS(fn.ptr()))
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults); ++i)
                look(PyTuple_GET_ITEM(defaults, i));
        if (PyObject* keyword_defaults = PyFunction_GET_KW_DEFAULTS(fn.ptr()))
            if (PyDict_Check(keyword_defaults))
                for (nb::handle value : check(PyDict_Values(keyword_defaults))) look(value);
        nb::object names = check(PySet_New(nullptr));
        names_of(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn.ptr())), names);
        for (nb::handle n : names) {
            nb::object value = support::dict_entry(PyFunction_GET_GLOBALS(fn.ptr()), n);
            if (value.is_valid()) look(value);
        }
    }
}

}  // namespace

bool arguments_share_reached_memory(nb::handle module, nb::handle func, nb::handle args,
                                    nb::handle kwargs) {
    // Most calls hold no buffer: nothing of theirs can overlap.
    TypeCount count = count_types(args, kwargs);
    if (count.known && count.buffers_possible == 0) return false;
    Buffers own = collected(module, args, kwargs);
    if (own.empty()) return false;
    Buffers reached(module);
    collect_reached(reached, func);
    return own.overlap(reached);
}

bool arguments_share_memory(nb::handle module, nb::handle args, nb::handle kwargs) {
    // Most calls hold at most one buffer and no instance: nothing can overlap.
    TypeCount count = count_types(args, kwargs);
    if (count.known && count.buffers_possible < 2 && !count.instances) return false;
    return collected(module, args, kwargs).overlap();
}

}  // namespace ostrel::redadara

// The names of methods and functions that change the object they are
// given; see mutating_names.hpp.

#include "analysis/mutating_names.hpp"

#include <string_view>

#include "prelude.hpp"

namespace ostrel::redadara {

namespace {

// Methods that change the object they are called on: those of list, dict,
// set, deque, bytearray, array.array, queue.Queue, Counter, OrderedDict
// and numpy arrays.
constexpr std::string_view kMutatingMethods[] = {
    "append", "extend", "insert", "pop", "popleft", "appendleft", "extendleft", "remove",
    "clear", "update", "setdefault", "popitem", "add", "discard", "sort", "reverse", "rotate",
    "fill", "put", "put_nowait", "resize", "itemset", "difference_update",
    "intersection_update", "symmetric_difference_update", "subtract", "move_to_end",
    "frombytes", "fromlist", "__setitem__", "__delitem__",
};

// Functions that change the object passed as their first argument.
constexpr std::string_view kMutatingFunctions[] = {
    "heappush", "heappop", "heapify", "heapreplace", "heappushpop", "insort", "insort_left",
    "insort_right", "copyto", "shuffle", "setattr", "delattr", "fill_diagonal", "place",
    "putmask",
};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], nb::handle text) {
    if (!text.is_valid() || !PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();  // a lone surrogate names none of them
        return false;
    }
    std::string_view word(data, static_cast<std::size_t>(size));
    for (std::string_view name : names)
        if (word == name) return true;
    return false;
}

}  // namespace

bool mutating_method(nb::handle name) { return listed(kMutatingMethods, name); }

bool mutating_function(nb::handle name) { return listed(kMutatingFunctions, name); }

}  // namespace ostrel::redadara

// Calls that change the object they are given, known by name alone: a
// method called on it (`xs.append(...)`) or a function given it first
// (`heapq.heappush(xs, ...)`).
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

// Whether `name` (an attribute's name, str) is a method of list, dict, set,
// deque, bytearray, array.array, queue.Queue, Counter, OrderedDict or numpy
// arrays that changes the object it is called on.
bool mutating_method(nanobind::handle name);

// Whether `name` is a function that changes the object passed as its first
// argument.
bool mutating_function(nanobind::handle name);

}  // namespace ostrel::redadara

// One call of a wrapped function as its wrapper received it. While every
// step of the dispatch is this module's own C++, the call travels as the
// caller's argument vector; the argument tuple, the keyword dict and the
// thunk are made only when a step that Python code can see needs them, and
// then once, so every such step sees the same objects.
#pragma once

#include <nanobind/nanobind.h>

namespace ostrel::redadara {

class CallSite {
public:
    // `owner` is the wrapper; `args`/`nargsf`/`kwnames` the call's vector
    // (for a monitored bound method, without the instance).
    CallSite(PyObject* owner, bool is_method, PyObject* const* args, size_t nargsf,
             PyObject* kwnames)
        : owner_(owner), is_method_(is_method), args_(args), nargsf_(nargsf), kwnames_(kwnames) {}
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;

    bool is_method() const { return is_method_; }

    // What the thunk does on each run: reads the wrapper's function (and
    // instance) afresh and calls it with the call's arguments.
    nanobind::object run_local() const;

    // The positional arguments as a tuple (for a method, the instance
    // first), the keywords as a dict, and the thunk.
    nanobind::handle args();
    nanobind::handle kwargs();
    nanobind::handle thunk();

private:
    PyObject* owner_;
    bool is_method_;
    PyObject* const* args_;
    size_t nargsf_;
    PyObject* kwnames_;
    nanobind::object args_tuple_, kwargs_dict_, thunk_;
};

}  // namespace ostrel::redadara

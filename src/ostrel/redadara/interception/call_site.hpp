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
    // `owner` is the wrapper; `obj` the instance of a monitored bound method
    // as the call read it (else null); `args`/`nargsf`/`kwnames` the call's
    // vector, without the instance. All are borrowed for the call.
    CallSite(PyObject* owner, PyObject* obj, PyObject* const* args, size_t nargsf,
             PyObject* kwnames)
        : owner_(owner), obj_(obj), args_(args), nargsf_(nargsf), kwnames_(kwnames) {}
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;

    bool is_method() const { return obj_ != nullptr; }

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
    PyObject* obj_;
    PyObject* const* args_;
    size_t nargsf_;
    PyObject* kwnames_;
    nanobind::object args_tuple_, kwargs_dict_, thunk_;
};

}  // namespace ostrel::redadara

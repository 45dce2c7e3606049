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
    // Who made the call: a function wrapper, a monitored bound method, or a
    // method descriptor called with the instance first (as `obj.method(...)`
    // calls it), which stands for the bound method its lookup would give.
    enum class Owner { function, bound, descriptor };

    // `owner` is the wrapper; `obj` the instance of a method call as the
    // call read it (else null); `args`/`nargsf`/`kwnames` the call's vector,
    // without the instance. All are borrowed for the call.
    CallSite(PyObject* owner, PyObject* obj, PyObject* const* args, size_t nargsf,
             PyObject* kwnames, Owner kind = Owner::bound)
        : owner_(owner), obj_(obj), args_(args), nargsf_(nargsf), kwnames_(kwnames),
          kind_(obj ? kind : Owner::function) {}
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;

    bool is_method() const { return obj_ != nullptr; }

    // The name the warnings of a failed offload give: a function wrapper's
    // `__name__` as its lookup finds it, a method's attribute name.
    nanobind::object label() const;

    // What the thunk does on each run: reads the wrapper's function (and
    // instance) afresh and calls it with the call's arguments. For a method
    // descriptor's call the thunk is that of the bound method its lookup
    // gives, made when first needed.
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
    Owner kind_;
    nanobind::object args_tuple_, kwargs_dict_, thunk_;
};

}  // namespace ostrel::redadara

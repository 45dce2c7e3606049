// C++ functions and classes that look and bind like Python ones.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "support/errors.hpp"

namespace ostrel::support {

namespace nb = nanobind;

// A parameter list in Python's terms: `positional` leading names may be
// passed by position or keyword, the rest are keyword-only; the first
// `required` names have no default (keyword-only ones always have one);
// with `rest`, extra positional arguments are the caller's to collect.
template <std::size_t N>
struct Params {
    const char* qualname;
    std::array<const char*, N> names;
    int positional;
    int required;
    bool rest = false;
};

namespace detail {

inline std::string quoted_list(std::span<const char* const> names) {
    // Python's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        (out += '\'') += names[i];
        out += '\'';
    }
    return out;
}

// The slot of keyword `key`, or names.size(): the interned names (when
// given) by pointer first, as a caller's literal keywords are interned;
// then by text, for a key built at run time.
inline std::size_t keyword_slot(PyObject* key, std::span<const char* const> names,
                                PyObject* const* interned) {
    if (interned)
        for (std::size_t i = 0; i < names.size(); ++i)
            if (key == interned[i]) return i;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return i;
    return names.size();
}

// Interned strings for `names`, kept for the process as `name<>()` keeps its.
template <std::size_t N>
std::array<PyObject*, N> intern_all(const std::array<const char*, N>& names) {
    std::array<PyObject*, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = PyUnicode_InternFromString(names[i]);
        if (!out[i]) throw nb::python_error();
    }
    return out;
}

// `self`, when given, is the first positional argument, passed apart from
// `args` (a method's instance), and counts in the messages as Python counts it.
inline void bind(const char* qualname, std::span<const char* const> names, int positional,
                 int required, bool rest, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out, PyObject* const* interned = nullptr,
                 PyObject* self = nullptr) {
    Py_ssize_t keyword_start = nargs;
    Py_ssize_t lead = self ? 1 : 0;
    Py_ssize_t given = nargs + lead;
    if (rest && given > positional) given = positional;
    if (given > positional) {
        if (required == positional)
            raise(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given",
                  qualname, positional, positional == 1 ? "" : "s", given,
                  given == 1 ? "was" : "were");
        raise(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd were given",
              qualname, required, positional, given);
    }
    if (self) out[0] = self;
    for (Py_ssize_t i = lead; i < given; ++i) out[i] = args[i - lead];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t slot = keyword_slot(key, names, interned);
        if (slot == names.size())
            raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
        if (out[slot])
            raise(PyExc_TypeError, "%s() got multiple values for argument '%U'", qualname, key);
        out[slot] = args[keyword_start + k];
    }
    std::array<const char*, 16> missing{};
    std::size_t count = 0;
    for (int i = 0; i < required; ++i)
        if (!out[i] && count < missing.size()) missing[count++] = names[i];
    if (count)
        raise(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", qualname,
              count, count == 1 ? "" : "s",
              quoted_list(std::span(missing.data(), count)).c_str());
}

}  // namespace detail

// Binds a vectorcall argument vector (after `self`, when given apart);
// parameters not given stay null.
template <std::size_t N>
std::array<PyObject*, N> bind(const Params<N>& params, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, PyObject* const* interned = nullptr,
                              PyObject* self = nullptr) {
    std::array<PyObject*, N> out{};
    detail::bind(params.qualname, params.names, params.positional, params.required, params.rest,
                 args, PyVectorcall_NARGS(nargs), kwnames, out.data(), interned, self);
    return out;
}

// `bind` with the parameter names of `P` interned, made at the first call
// and kept for the process as `name<>()` keeps its: a caller's literal
// keywords then match by pointer.
template <const auto& P>
auto bind_interned(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* self = nullptr) {
    static const auto interned = detail::intern_all(P.names);
    return bind(P, args, nargs, kwnames, interned.data(), self);
}

// A call made with a tuple and a dictionary, as `tp_init` receives it, laid
// out as a vectorcall; `self` comes first, as it does in a Python method's
// parameters.
class ArgumentVector {
public:
    ArgumentVector(PyObject* self, PyObject* args, PyObject* kwargs) {
        Py_ssize_t given = PyTuple_GET_SIZE(args);
        Py_ssize_t keywords = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
        Py_ssize_t total = 1 + given + keywords;
        // Most calls fit the inline buffer; a longer one goes to the heap.
        if (total > static_cast<Py_ssize_t>(small_.size())) {
            large_ = std::make_unique<PyObject*[]>(total);
            vector_ = large_.get();
        }
        vector_[0] = self;
        for (Py_ssize_t i = 0; i < given; ++i) vector_[1 + i] = PyTuple_GET_ITEM(args, i);
        nargs_ = 1 + given;
        if (keywords) {
            kwnames_ = check(PyTuple_New(keywords));
            PyObject *key, *value;
            Py_ssize_t pos = 0, i = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                PyTuple_SET_ITEM(kwnames_.ptr(), i, Py_NewRef(key));
                vector_[1 + given + i++] = value;
            }
        }
    }
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    PyObject* const* args() const { return vector_; }
    Py_ssize_t nargs() const { return nargs_; }
    PyObject* kwnames() const { return kwnames_.ptr(); }

private:
    std::array<PyObject*, 8> small_;
    std::unique_ptr<PyObject*[]> large_;
    PyObject** vector_ = small_.data();
    Py_ssize_t nargs_ = 0;
    nb::object kwnames_;
};

// A function of the module convention: the module, then the arguments.
using Fastcall = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

// Any C function as a method table's entry point, which the flags of the
// entry describe.
template <class Fn>
PyCFunction as_cfunction(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Whether `obj` is still the function this extension made from `fn`: a
// caller may then run `fn`'s logic directly instead of calling through
// Python, as nothing has replaced it.
inline bool is_own_function(nb::handle obj, Fastcall fn) {
    return PyCFunction_Check(obj.ptr()) && PyCFunction_GET_FUNCTION(obj.ptr()) == as_cfunction(fn);
}

// Adds each function of `defs` (ending with an empty entry) to the module.
inline void add_functions(nb::handle module, PyMethodDef* defs) {
    nb::object module_name = nb::getattr(module, "__name__");
    for (; defs->ml_name; ++defs) {
        nb::object fn = check(PyCFunction_NewEx(defs, module.ptr(), module_name.ptr()));
        nb::setattr(module, defs->ml_name, fn);
    }
}

}  // namespace ostrel::support

// Defining an extension module.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

#include "support/functions.hpp"
#include "support/thread_exit.hpp"

// OSTREL_MODULE repeats what nanobind's NB_MODULE expands to (its module
// set-up and definition calls, internal to nanobind) with an exit-handler
// filter around the set-up: check it against a new nanobind before moving.
static_assert(NB_VERSION_MAJOR == 3 && NB_VERSION_MINOR == 1,
              "OSTREL_MODULE follows nanobind 3.1's NB_MODULE; check it against this version");

namespace ostrel::support::detail {

// nanobind's set-up registers an exit handler of its own (a cleanup of
// typing's caches for its leak checker); importing a module of ours must
// register none. While alive, `atexit.register` forwards every registration
// except that one.
class QuietSetup {
public:
    QuietSetup() {
        atexit_ = PyImport_ImportModule("atexit");
        real_ = atexit_ ? PyObject_GetAttrString(atexit_, "register") : nullptr;
        filter_ = real_ ? PyCFunction_New(&filter_def_, real_) : nullptr;
        if (!filter_ || PyObject_SetAttrString(atexit_, "register", filter_) < 0) {
            PyErr_Clear();
            Py_CLEAR(filter_);
        }
    }
    ~QuietSetup() {
        if (filter_ && PyObject_SetAttrString(atexit_, "register", real_) < 0) PyErr_Clear();
        Py_XDECREF(filter_);
        Py_XDECREF(real_);
        Py_XDECREF(atexit_);
    }
    QuietSetup(const QuietSetup&) = delete;
    QuietSetup& operator=(const QuietSetup&) = delete;

private:
    static bool is_setup_cleanup(PyObject* fn) {
        if (!PyFunction_Check(fn)) return false;
        auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GetCode(fn));
        return PyUnicode_CompareWithASCIIString(code->co_filename, "<internal>") == 0 &&
               PyUnicode_CompareWithASCIIString(code->co_name, "cleanup") == 0;
    }
    static PyObject* filter(PyObject* real, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
        if (nargs == 1 && !kwnames && is_setup_cleanup(args[0])) return Py_NewRef(args[0]);
        return PyObject_Vectorcall(real, args, nargs, kwnames);
    }
    static inline PyMethodDef filter_def_ = {
        "register", as_cfunction(filter),
        METH_FASTCALL | METH_KEYWORDS, nullptr};

    PyObject* atexit_ = nullptr;
    PyObject* real_ = nullptr;
    PyObject* filter_ = nullptr;
};

// The module's docstring: the optional last argument of OSTREL_MODULE.
constexpr const char* module_doc() { return nullptr; }
constexpr const char* module_doc(const char* doc) { return doc; }

}  // namespace ostrel::support::detail

// OSTREL_MODULE(redadara, m) { ...body binding the module's names... }
// OSTREL_MODULE(redadara, m, "Docstring.") { ... }
//
// nanobind's module definition, with its set-up kept from registering an
// exit handler at import.
#define OSTREL_MODULE(name, variable, ...)                                                     \
    static void ostrel_##name##_body(nanobind::handle);                                        \
    static int ostrel_##name##_exec(PyObject* module) {                                        \
        /* The module keeps state for the process (its classes, interned names,            \
           the module its methods read): a second module object would silently             \
           redirect the first one's classes to its own globals. */                          \
        static bool executed = false;                                                          \
        if (executed) {                                                                        \
            PyErr_SetString(PyExc_ImportError,                                                 \
                            "ostrel." #name " cannot be initialised twice in one process; "    \
                            "keep the first import (do not remove it from sys.modules)");      \
            return -1;                                                                         \
        }                                                                                      \
        {                                                                                      \
            ostrel::support::detail::QuietSetup quiet;                                         \
            nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);      \
        }                                                                                      \
        if (!nanobind::detail::internals) return -1;                                           \
        if (!ostrel::support::exit_unwinding_ready()) {                                        \
            PyErr_SetString(PyExc_ImportError, "C++ runtime personality routine not found");  \
            return -1;                                                                         \
        }                                                                                      \
        try {                                                                                  \
            ostrel_##name##_body(module);                                                      \
            executed = true;                                                                   \
            return 0;                                                                          \
        } catch (nanobind::python_error& e) {                                                  \
            e.restore();                                                                       \
        } catch (const std::exception& e) {                                                    \
            PyErr_SetString(PyExc_ImportError, e.what());                                      \
        }                                                                                      \
        return -1;                                                                             \
    }                                                                                          \
    static PyObject* ostrel_##name##_def = nullptr;                                            \
    extern "C" NB_EXPORT PyObject* PyInit_##name() {                                           \
        nanobind::detail::init_singletons();                                                   \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                         \
        if (!ostrel_##name##_def)                                                              \
            ostrel_##name##_def = NB_CALL(module_new)(                                         \
                #name, ostrel::support::detail::module_doc(__VA_ARGS__),                       \
                reinterpret_cast<void*>(ostrel_##name##_exec),                                 \
                NB_ABI_MINOR_TAG);                                                             \
        return ostrel_##name##_def;                                                            \
    }                                                                                          \
    static void ostrel_##name##_body(nanobind::handle variable)

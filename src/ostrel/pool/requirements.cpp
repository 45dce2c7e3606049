// The two local functions: a requirements text split into requirement and
// option lines, and an environment's packages merged with extra ones.

#include "functions.hpp"
#include "support/errors.hpp"
#include "support/functions.hpp"
#include "support/names.hpp"
#include "support/objects.hpp"

namespace ostrel::pool {

namespace {

namespace nb = nanobind;
using support::call_method;
using support::call_with;
using support::check;
using support::name;
using support::Params;
using support::truthy;

// The line up to the first `marker`, without the white space before it.
nb::object cut_at(nb::handle line, nb::handle marker) {
    nb::object at = call_method(line, name<"find">(), marker);
    Py_ssize_t index = PyLong_AsSsize_t(at.ptr());
    if (index == -1 && PyErr_Occurred()) throw nb::python_error();
    if (index < 0) return nb::borrow(line);
    nb::object head = check(PySequence_GetSlice(line.ptr(), 0, index));
    return call_method(head, name<"rstrip">());
}

PyObject* parse_requirements_text(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    static constexpr Params<1> params{"parse_requirements_text", {"text"}, 1, 1};
    return call_with(params, args, nargs, kwnames, [](nb::handle text) {
        nb::list specs, ignored;
        for (nb::handle raw : call_method(text, name<"splitlines">())) {
            nb::object line = call_method(raw, name<"strip">());
            if (!truthy(line) || truthy(call_method(line, name<"startswith">(), name<"#">())))
                continue;
            // A number sign starts a comment only after a blank or a tab;
            // glued to other text (a URL fragment) it stays.
            line = cut_at(line, name<" #">());
            line = cut_at(line, name<"\t#">());
            bool option = truthy(call_method(line, name<"startswith">(), name<"-">()));
            (option ? ignored : specs).append(line);
        }
        return nb::make_tuple(specs, ignored);
    });
}

PyObject* merge_environment(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static constexpr Params<3> params{
        "merge_environment", {"env", "pip_packages", "python_version"}, 3, 1};
    return call_with(params, args, nargs, kwnames, [](
        nb::handle env, PyObject* pip_packages, PyObject* python_version) {
        nb::list base, merged;
        nb::object listed = call_method(env, name<"get">(), name<"pip_packages">());
        if (truthy(listed)) {
            for (nb::handle package : listed) {
                nb::object text = check(PyObject_Str(package.ptr()));
                base.append(text);
                merged.append(text);
            }
        }
        if (pip_packages && truthy(pip_packages)) {
            nb::object extras;
            if (PyUnicode_Check(pip_packages)) {
                extras = nb::make_tuple(nb::handle(pip_packages));
            } else {
                extras = check(PySequence_List(pip_packages));
            }
            // Only the environment's own list is consulted, so a repeated
            // extra is appended each time.
            for (nb::handle extra : extras) {
                int present = PySequence_Contains(base.ptr(), extra.ptr());
                check(present);
                if (!present) merged.append(extra);
            }
        }

        nb::object version = nb::none();
        if (python_version && truthy(python_version)) {
            version = nb::borrow(python_version);
        } else {
            nb::object own = call_method(env, name<"get">(), name<"python_version">());
            if (truthy(own)) version = own;
        }
        return nb::make_tuple(merged, version);
    });
}

}  // namespace

PyMethodDef requirements_functions[] = {
    OSTREL_FUNCTION(parse_requirements_text, "parse_requirements_text", "text"),
    OSTREL_FUNCTION(merge_environment, "merge_environment",
                    "env, pip_packages=None, python_version=None"),
    {},
};

}  // namespace ostrel::pool

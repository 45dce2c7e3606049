// The two local functions: a requirements text split into requirement and
// option lines, and an environment's packages merged with extra ones.

#include "prelude.hpp"
#include "functions.hpp"

namespace ostrel::pool {

namespace {

// The line up to the first `marker`, without the white space before it.
nb::object cut_at(nb::handle line, nb::handle marker) {
    nb::object at = call_method(line, name<"find">(), marker);
    Py_ssize_t index = PyLong_AsSsize_t(at.ptr());
    if (index == -1 && PyErr_Occurred()) throw nb::python_error();
    if (index < 0) return nb::borrow(line);
    nb::object head = check(PySequence_GetSlice(line.ptr(), 0, index));
    return call_method(head, name<"rstrip">());
}

// What one line contributes, or null for a blank or comment line. A number
// sign starts a comment only at the start or after a blank or a tab; glued
// to other text (a URL fragment) it stays.
nb::object requirement_of(nb::handle raw) {
    if (!PyUnicode_CheckExact(raw.ptr())) {
        // Through the object's own methods, so other types fail as they would.
        nb::object line = call_method(raw, name<"strip">());
        if (!truthy(line) || truthy(call_method(line, name<"startswith">(), name<"#">())))
            return {};
        return cut_at(cut_at(line, name<" #">()), name<"\t#">());
    }
    // The same steps on the code points of a str, making one new string.
    PyObject* text = raw.ptr();
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    Py_ssize_t start = 0, end = PyUnicode_GET_LENGTH(text);
    while (start < end && Py_UNICODE_ISSPACE(at(start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(at(end - 1))) --end;
    if (start == end || at(start) == '#') return {};
    for (nb::handle marker : {name<" #">(), name<"\t#">()}) {
        Py_ssize_t index = PyUnicode_Find(text, marker.ptr(), start, end, 1);
        if (index == -2) throw nb::python_error();
        if (index < 0) continue;
        end = index;  // past `start`, which holds neither blank nor tab
        while (Py_UNICODE_ISSPACE(at(end - 1))) --end;
    }
    return check(PyUnicode_Substring(text, start, end));
}

nb::object parse_requirements_text(nb::handle, nb::handle text) {
    nb::object lines = PyUnicode_CheckExact(text.ptr())
                           ? check(PyUnicode_Splitlines(text.ptr(), 0))
                           : call_method(text, name<"splitlines">());
    nb::list specs, ignored;
    for (nb::handle raw : lines) {
        nb::object line = requirement_of(raw);
        if (!line.is_valid()) continue;
        bool option =
            PyUnicode_CheckExact(line.ptr())
                ? PyUnicode_Tailmatch(line.ptr(), name<"-">().ptr(), 0, PY_SSIZE_T_MAX, -1) == 1
                : truthy(call_method(line, name<"startswith">(), name<"-">()));
        (option ? ignored : specs).append(line);
    }
    return nb::make_tuple(specs, ignored);
}

nb::object merge_environment(nb::handle, nb::handle env, nb::handle pip_packages,
                             nb::handle python_version) {
    nb::list base, merged;
    bool plain_base = true;  // every entry an exact str
    nb::object listed = call_method(env, name<"get">(), name<"pip_packages">());
    if (truthy(listed)) {
        for (nb::handle package : listed) {
            nb::object text = check(PyObject_Str(package.ptr()));
            plain_base = plain_base && PyUnicode_CheckExact(text.ptr());
            base.append(text);
            merged.append(text);
        }
    }
    if (truthy(pip_packages)) {
        nb::object extras;
        if (PyUnicode_Check(pip_packages.ptr())) {
            extras = nb::make_tuple(pip_packages);
        } else {
            extras = check(PySequence_List(pip_packages.ptr()));
        }
        // `extra in base`: for an exact str among exact strs, equality is
        // equality of hash and text, so a set of the base answers it
        // without a pass over the list; anything else compares as `in` does.
        nb::object base_set;
        auto present = [&](nb::handle extra) {
            if (plain_base && PyUnicode_CheckExact(extra.ptr())) {
                if (!base_set.is_valid()) base_set = check(PySet_New(base.ptr()));
                return PySet_Contains(base_set.ptr(), extra.ptr());
            }
            return PySequence_Contains(base.ptr(), extra.ptr());
        };
        // Only the environment's own list is consulted, so a repeated
        // extra is appended each time.
        for (nb::handle extra : extras) {
            int found = present(extra);
            check(found);
            if (!found) merged.append(extra);
        }
    }

    nb::object version = nb::none();
    if (truthy(python_version)) {
        version = nb::borrow(python_version);
    } else {
        nb::object own = call_method(env, name<"get">(), name<"python_version">());
        if (truthy(own)) version = own;
    }
    return nb::make_tuple(merged, version);
}

}  // namespace

PyMethodDef requirements_functions[] = {
    OSTREL_DEF(parse_requirements_text, "parse_requirements_text", "text",
                    R"(Split a requirements file's text into requirement lines and option lines.

Works locally: no request, no credentials. Each line is stripped; blank
lines and comment lines are dropped, and an inline comment is cut where a
"#" follows a blank or a tab (a "#" glued to other text, as in a URL
fragment, stays). A line starting with "-" (-r, --index-url, ...) is an
option line. Nothing is validated or normalised; duplicates are kept.

Args:
    text: the text of a pip requirements file.

Returns:
    (specs, ignored): two new lists, the requirement lines and the option
    lines, in the order of the text.

Raises:
    AttributeError, TypeError: text is not a str.)"),
    OSTREL_DEF(merge_environment, "merge_environment",
                    "env, pip_packages=None, python_version=None",
                    R"(Merge extra packages and a Python version into an environment's.

Works locally: no request, no credentials. The merged list is the
environment's "pip_packages" (each made text with str()), followed by each
extra entry that is not equal to one of them; extras are compared as given,
so an entry that differs in letter case or spacing is added. Neither env
nor pip_packages is changed.

Args:
    env: an environment definition, as get_environment() returns it: any
        mapping with get(); only "pip_packages" and "python_version" are
        read.
    pip_packages: extra requirement strings; one str is one entry.
    python_version: the version to use; None or "": the environment's.

Returns:
    (packages, python_version): a new list, and python_version, else the
    environment's "python_version", else None.

Raises:
    AttributeError: env has no get().
    TypeError: a package list that is not iterable.)"),
    {},
};

}  // namespace ostrel::pool

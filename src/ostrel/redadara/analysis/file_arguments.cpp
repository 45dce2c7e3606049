// File and directory arguments in the payload estimate; see
// file_arguments.hpp.

#include "analysis/file_arguments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "analysis/call_values.hpp"
#include "support/local_trees.hpp"
#include "support/numbers.hpp"
#include "support/without_gil.hpp"

namespace ostrel::redadara {

namespace {

// obj.startswith(("http://", "https://", "s3://", "gs://")) of a str.
bool has_url_scheme(nb::handle text) {
    for (const char* scheme : {"http://", "https://", "s3://", "gs://"}) {
        nb::object prefix = nb::str(scheme);
        Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (found < 0) throw nb::python_error();
        if (found) return true;
    }
    return false;
}

// The file system path `obj` names when the packing would take it for a
// local path; nothing for any other value (or one the OS cannot take).
std::optional<std::string> local_path(nb::handle obj) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o)) {
        if (PyUnicode_GET_LENGTH(o) >= 4096 || has_url_scheme(obj)) return std::nullopt;
        Py_ssize_t slash = PyUnicode_FindChar(o, '/', 0, PyUnicode_GET_LENGTH(o), 1);
        if (slash == -2) throw nb::python_error();
        if (slash < 0) return std::nullopt;
    } else {
        // Only a program that loaded pathlib can pass a Path.
        nb::object pathlib = nb::steal(PyImport_GetModule(name<"pathlib">().ptr()));
        if (!pathlib.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            return std::nullopt;
        }
        nb::object path_type = attr_or(pathlib, name<"Path">(), nb::none());
        if (!PyType_Check(path_type.ptr()) ||
            !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(path_type.ptr())))
            return std::nullopt;
    }
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(o, &raw)) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();  // an embedded NUL: no path
        return std::nullopt;
    }
    nb::object encoded = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the packing would send of `path`: a regular file's size, a tree's
// measure, nothing for anything else (a device, a pipe: the path itself
// travels); counted until past `limit`.
std::uint64_t path_bytes(const std::string& path, std::uint64_t limit) {
    return support::without_gil([&]() -> std::uint64_t {
        struct stat st;
        int rc;
        do rc = ::stat(path.c_str(), &st);
        while (rc < 0 && errno == EINTR);
        if (rc < 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
        // A pseudo file system's file or tree is this machine's view (its
        // processes, devices, kernel), not data: it is not sent, and a run
        // elsewhere would read that machine's instead. Its size is known
        // only by reading it, which may never end: past any limit, so the
        // call stays here.
        if (support::on_pseudo_filesystem(path.c_str())) return saturating_add(limit, 1);
        if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
        support::TreeSize tree = support::measure_tree(path, limit);
        // Stopped for its entries, a tree is past the limit all the same.
        return tree.over ? std::max(tree.bytes, saturating_add(limit, 1)) : tree.bytes;
    });
}

// `budget` as an unsigned count: 0 for none left, saturated when huge (an
// infinite limit included).
std::uint64_t as_limit(nb::handle budget) {
    if (PyFloat_Check(budget.ptr())) {
        double value = PyFloat_AS_DOUBLE(budget.ptr());
        if (!(value >= 1.0)) return 0;  // NaN too
        if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(value);
    }
    nb::object whole = check(PyNumber_Long(budget.ptr()));
    if (support::less(whole, nb::int_(1))) return 0;
    unsigned long long value = PyLong_AsUnsignedLongLong(whole.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::numeric_limits<std::uint64_t>::max();
    }
    return value;
}

}  // namespace

nb::object file_argument_bytes(nb::handle module, nb::handle value, nb::handle budget) {
    if (std::optional<std::string> path = local_path(value))
        return nb::int_(path_bytes(*path, as_limit(budget)));
    PyObject* o = value.ptr();
    Container kind = PyList_Check(o) || PyTuple_Check(o) ? Container::sequence
                     : PyDict_Check(o)                   ? Container::mapping
                                                         : Container::none;
    if (kind == Container::none) return nb::int_(0);
    Sample sample = sample_of(value, kind, global(module, name<"_CONTAINER_SCAN_CAP">()));
    std::uint64_t limit = as_limit(budget), sum = 0;
    Py_ssize_t taken = PyList_GET_SIZE(sample.items.ptr());
    for (Py_ssize_t i = 0; i < taken && sum <= limit; ++i) {
        std::optional<std::string> path = local_path(PyList_GET_ITEM(sample.items.ptr(), i));
        if (path) sum = saturating_add(sum, path_bytes(*path, limit - sum));
    }
    if (sum == 0 || sum > limit || sample.total <= taken) return nb::int_(sum);
    // The leading items stand for the whole container, as in its size.
    nb::object scaled = nb::int_(sum) * nb::int_(sample.total);
    return check(PyNumber_FloorDivide(scaled.ptr(), nb::int_(taken).ptr()));
}

}  // namespace ostrel::redadara

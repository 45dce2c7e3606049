// The settings tables walked in place: pandas' options (groups of dotted
// names, nested dicts) and matplotlib's rcParams (flat). A walk reads only
// the tables' own entries and runs no Python code, so that a call tells
// whether a library's settings changed since it last looked without
// allocating anything (library_settings.cpp).
#pragma once

#include <utility>
#include <vector>

#include "prelude.hpp"

namespace ostrel::redadara {

// Nested tables opened no deeper than this: a table is an option's group.
constexpr std::size_t kDeepestTable = 16;

// Calls `visit(key, value)` for each setting of `table` in its order, the
// nested dicts that `opens(nested, path, key)` takes for tables (pandas'
// groups of dotted names) opened in place with the names on the way in
// `path`; any other value, a dict among them (an option whose value is a
// dict), is visited whole. Runs no Python code: only the tables' own
// entries are read. Stops when `visit` returns false; returns whether it
// went on.
template <class Opens, class Visit>
bool each_setting(PyObject* table, std::vector<PyObject*>& path, Opens&& opens, Visit&& visit) {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(table, &at, &key, &value)) {
        if (PyDict_CheckExact(value) && path.size() < kDeepestTable && opens(value, path, key)) {
            path.push_back(key);
            bool on = each_setting(value, path, opens, visit);
            path.pop_back();
            if (!on) return false;
        } else if (!visit(key, value)) {
            return false;
        }
    }
    return true;
}

// What a snapshot keeps of a value: a list as its type and its items, a
// dict as its type and its keys and values in turn, in one tuple (both can
// be changed in place; a subclass's instance is read from the storage it
// shares with list or dict, so that an OrderedDict that only changed its
// order shows no change), anything else as itself. The value sent for a
// list or a dict is a copy of its own type (library_settings.cpp).
inline nb::object kept(PyObject* value) {
    if (PyList_Check(value)) {
        Py_ssize_t n = PyList_GET_SIZE(value);
        nb::object items = check(PyTuple_New(1 + n));
        PyTuple_SET_ITEM(items.ptr(), 0, Py_NewRef(Py_TYPE(value)));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(items.ptr(), 1 + i, Py_NewRef(PyList_GET_ITEM(value, i)));
        return items;
    }
    if (PyDict_Check(value)) {
        nb::object items = check(PyTuple_New(1 + 2 * PyDict_GET_SIZE(value)));
        PyTuple_SET_ITEM(items.ptr(), 0, Py_NewRef(Py_TYPE(value)));
        Py_ssize_t at = 0, i = 1;
        PyObject *key, *item;
        while (PyDict_Next(value, &at, &key, &item)) {
            PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(key));
            PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(item));
        }
        return items;
    }
    return nb::borrow(value);
}

inline bool unchanged_since(PyObject* kept_value, PyObject* value) {
    if (kept_value == value) return true;
    if (!PyTuple_CheckExact(kept_value) || PyTuple_GET_SIZE(kept_value) == 0 ||
        PyTuple_GET_ITEM(kept_value, 0) != reinterpret_cast<PyObject*>(Py_TYPE(value)))
        return false;
    if (PyList_Check(value)) {
        Py_ssize_t n = PyList_GET_SIZE(value);
        if (PyTuple_GET_SIZE(kept_value) != 1 + n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(value, i) != PyTuple_GET_ITEM(kept_value, 1 + i)) return false;
        return true;
    }
    if (!PyDict_Check(value) || PyTuple_GET_SIZE(kept_value) != 1 + 2 * PyDict_GET_SIZE(value))
        return false;
    Py_ssize_t at = 0, i = 1;
    PyObject *key, *item;
    while (PyDict_Next(value, &at, &key, &item))
        if (PyTuple_GET_ITEM(kept_value, i++) != key || PyTuple_GET_ITEM(kept_value, i++) != item)
            return false;
    return true;
}

// Whether the table's values are those of `snapshot`: (the nested tables
// found, a list of kept values in the table's order). Only the tables
// found are opened: a dict that appeared since, a new group of options or
// an option's new value, differs from what was kept in its place.
inline bool table_unchanged(PyObject* table, nb::handle snapshot) {
    if (!snapshot.is_valid() || !PyTuple_CheckExact(snapshot.ptr()) ||
        PyTuple_GET_SIZE(snapshot.ptr()) != 2)
        return false;
    PyObject* tables = PyTuple_GET_ITEM(snapshot.ptr(), 0);
    PyObject* values = PyTuple_GET_ITEM(snapshot.ptr(), 1);
    if (!PyTuple_CheckExact(tables) || !PyList_CheckExact(values)) return false;
    Py_ssize_t index = 0, size = PyList_GET_SIZE(values);
    std::vector<PyObject*> path;
    auto known_table = [&](PyObject* nested, const std::vector<PyObject*>&, PyObject*) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tables); ++i)
            if (PyTuple_GET_ITEM(tables, i) == nested) return true;
        return false;
    };
    bool same_values = each_setting(table, path, known_table, [&](PyObject*, PyObject* value) {
        if (index >= size) return false;
        return unchanged_since(PyList_GET_ITEM(values, index++), value);
    });
    return same_values && index == size;
}

using Settings = std::vector<std::pair<nb::object, nb::object>>;

// The dotted name of `key` reached through the tables named `path`.
template <class Part>
nb::object dotted_name(const std::vector<Part>& path, PyObject* key) {
    nb::object full = nb::borrow(key);
    for (auto part = path.rbegin(); part != path.rend(); ++part)
        full = check(PyUnicode_FromFormat("%U.%U", nb::handle(*part).ptr(), full.ptr()));
    return full;
}

// The snapshot of the table (see table_unchanged), and its settings as
// (name, value) pairs, nested names joined by dots; `opens` tells the
// nested tables. The walk only takes references; names and snapshot are
// made after it.
template <class Opens>
std::pair<nb::object, Settings> table_settings(PyObject* table, Opens&& opens) {
    struct Found {
        std::vector<nb::object> path;
        nb::object key, value;
    };
    std::vector<Found> found;
    std::vector<nb::object> tables;
    std::vector<PyObject*> path;
    auto opening = [&](PyObject* nested, const std::vector<PyObject*>& on_the_way, PyObject* key) {
        if (!opens(on_the_way, key)) return false;
        tables.push_back(nb::borrow(nested));
        return true;
    };
    each_setting(table, path, opening, [&](PyObject* key, PyObject* value) {
        Found& entry = found.emplace_back();
        for (PyObject* part : path) entry.path.push_back(nb::borrow(part));
        entry.key = nb::borrow(key);
        entry.value = nb::borrow(value);
        return true;
    });
    nb::list values;
    Settings settings;
    for (Found& entry : found) {
        nb::object full = dotted_name(entry.path, entry.key.ptr());
        values.append(kept(entry.value.ptr()));
        settings.emplace_back(std::move(full), std::move(entry.value));
    }
    nb::list found_tables;
    for (const nb::object& nested : tables) found_tables.append(nested);
    nb::object snapshot = nb::make_tuple(nb::tuple(found_tables), values);
    return {std::move(snapshot), std::move(settings)};
}

}  // namespace ostrel::redadara

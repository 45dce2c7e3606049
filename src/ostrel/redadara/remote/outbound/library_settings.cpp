// What an offloaded call carries of the libraries' settings. A call reads
// each loaded library's values and compares them with those it last
// worked from: pandas' options and matplotlib's rcParams are walked in
// their own tables (setting_tables.hpp) and compared by identity (a
// list or a dict, subclasses too, by its type and items, since one can be
// changed in place), with nothing allocated while they are unchanged; the
// others are read through their getters. Only a change makes the
// differences from the defaults be worked out again.

#include "remote/outbound/library_settings.hpp"

#include <array>
#include <utility>
#include <vector>

#include "prelude.hpp"
#include "core/records.hpp"
#include "remote/outbound/setting_tables.hpp"
#include "support/module_attr.hpp"

namespace ostrel::redadara {

namespace {

// Whether `value` equals `other`: the same object, or equal by `==`; an
// `__eq__` that cannot say counts as a difference.
bool same(nb::handle value, nb::handle other) {
    if (value.is(other)) return true;
    int equal = PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal > 0;
}

// A setting's value as it travels: a list or a dict as a copy of itself,
// of its own type (an OrderedDict stays one), which the program's later
// changes in place do not reach; the snapshot sees such changes
// (setting_tables.hpp). A subclass's instance that copy.copy() cannot copy
// travels as itself.
nb::object sent_value(nb::handle value) {
    if (PyList_CheckExact(value.ptr())) return check(PySequence_List(value.ptr()));
    if (PyDict_CheckExact(value.ptr())) return check(PyDict_Copy(value.ptr()));
    if (!PyList_Check(value.ptr()) && !PyDict_Check(value.ptr())) return nb::borrow(value);
    return support::on_exception(
        [&] { return nb::getattr(nb::module_::import_("copy"), "copy")(value); },
        [&] { return nb::borrow(value); });
}

// {name: value} of the settings that differ from `default_of(name)` (null:
// no default known, so the value travels).
template <class Default>
nb::dict differing(const Settings& settings, Default&& default_of) {
    nb::dict differ;
    for (const auto& [name, value] : settings) {
        nb::object fallback = default_of(name);
        if (!fallback.is_valid() || !same(value, fallback)) differ[name] = sent_value(value);
    }
    return differ;
}

// Whether the dict under `key`, reached through `path`, is a group of
// pandas' options: a dict whose dotted name is no option's (an option's
// value may be a dict: a formatter per column).
bool pandas_group(nb::handle registered, const std::vector<PyObject*>& path, PyObject* key) {
    if (!PyDict_Check(registered.ptr())) return true;
    int option = PyDict_Contains(registered.ptr(), dotted_name(path, key).ptr());
    check(option);
    return option == 0;
}

nb::object pandas_table(nb::handle module) {
    nb::object config = loaded_module(module, name<"pandas._config.config">());
    if (config.is_none()) return nb::object();
    nb::object table = nb::getattr(config, "_global_config");
    return PyDict_Check(table.ptr()) ? table : nb::object();
}

nb::dict pandas_differing(nb::handle module, const Settings& settings) {
    nb::object config = loaded_module(module, name<"pandas._config.config">());
    nb::object registered = nb::getattr(config, "_registered_options");
    return differing(settings, [&](nb::handle name) {
        nb::object option = support::get_or_none(registered, name);
        return option.is_none() ? nb::object() : nb::getattr(option, "defval");
    });
}

nb::object rc_table(nb::handle matplotlib) {
    nb::object rc = nb::getattr(matplotlib, "rcParams");
    return PyDict_Check(rc.ptr()) ? rc : nb::object();
}

// Against the rcParams matplotlib ships (not those a matplotlibrc of this
// machine sets, which a worker elsewhere would not read). The backend is
// each process's own.
nb::dict rc_differing(nb::handle matplotlib, const Settings& settings) {
    nb::object defaults = nb::getattr(matplotlib, "rcParamsDefault");
    Settings carried;
    for (const auto& [key, value] : settings)
        if (!key.equal(name<"backend">())) carried.emplace_back(key, value);
    bool known = PyDict_Check(defaults.ptr());
    return differing(carried, [&](nb::handle key) {
        return known ? support::dict_entry(defaults, key) : nb::object();
    });
}

// ---- the libraries read through their getters -----------------------------

// `library.<getter>()`, or null where the library has no such getter (a
// stand-in module, one still being imported).
nb::object getter_value(nb::handle library, nb::handle getter) {
    nb::object read = support::optional_attr(library, getter);
    return read.is_valid() ? support::call(read) : nb::object();
}

nb::object sklearn_values(nb::handle sklearn) { return getter_value(sklearn, name<"get_config">()); }

nb::dict sklearn_differing(nb::handle module, nb::handle config) {
    nb::object own = loaded_module(module, name<"sklearn._config">());
    nb::object defaults =
        own.is_none() ? nb::object() : support::optional_attr(own, name<"_global_config">());
    Settings settings;
    for (nb::handle item : call_method(config, name<"items">()))
        settings.emplace_back(nb::borrow(item)[0], nb::borrow(item)[1]);
    bool known = defaults.is_valid() && PyDict_Check(defaults.ptr());
    return differing(settings, [&](nb::handle key) {
        return known ? support::dict_entry(defaults, key) : nb::object();
    });
}

// (threads, default dtype, grad mode, deterministic algorithms); null
// where this torch lacks one of the getters.
nb::object torch_values(nb::handle torch) {
    nb::object values[] = {getter_value(torch, name<"get_num_threads">()),
                           getter_value(torch, name<"get_default_dtype">()),
                           getter_value(torch, name<"is_grad_enabled">()),
                           getter_value(torch, name<"are_deterministic_algorithms_enabled">())};
    for (const nb::object& value : values)
        if (!value.is_valid()) return nb::object();
    return nb::make_tuple(values[0], values[1], values[2], values[3]);
}

// The number of threads has no default that holds on every machine: it
// travels whenever torch is loaded. The dtype travels by its name.
nb::dict torch_differing(nb::handle values) {
    nb::dict differ;
    differ["threads"] = nb::borrow(values)[0];
    nb::object dtype =
        call_method(nb::str(nb::borrow(values)[1]), nb::str("rpartition"), nb::str("."))[2];
    if (!dtype.equal(nb::str("float32"))) differ["dtype"] = dtype;
    if (!truthy(nb::borrow(values)[2])) differ["grad"] = nb::bool_(false);
    if (truthy(nb::borrow(values)[3])) differ["deterministic"] = nb::bool_(true);
    return differ;
}

nb::object special_values(nb::handle special) { return getter_value(special, name<"geterr">()); }

// scipy.special's error state is the calling thread's; its defaults are
// no thread's to read here (and not all "ignore"): it travels whole.
nb::dict special_differing(nb::handle state) {
    return nb::borrow<nb::dict>(check(PyDict_Copy(state.ptr())));
}

// ---- each library: its values now, against those last worked from ---------------

// The libraries, as sys.modules names them, in the order of
// module_state's `sent_libraries`.
enum Library : std::size_t { kPandas, kMatplotlib, kSklearn, kTorch, kSpecial, kLibraries };

static_assert(std::tuple_size_v<decltype(ModuleState::sent_libraries)> == kLibraries);

std::array<nb::handle, kLibraries> library_names() {
    return {name<"pandas">(), name<"matplotlib">(), name<"sklearn">(), name<"torch">(),
            name<"scipy.special">()};
}

// The values a change of the library's settings shows in, read through
// its getters; and what differs of them from its defaults.
nb::object getter_values(Library which, nb::handle library) {
    switch (which) {
        case kSklearn: return sklearn_values(library);
        case kTorch: return torch_values(library);
        default: return special_values(library);
    }
}

nb::dict getter_differing(Library which, nb::handle module, nb::handle values) {
    switch (which) {
        case kSklearn: return sklearn_differing(module, values);
        case kTorch: return torch_differing(values);
        default: return special_differing(values);
    }
}

// What a library's differing settings were last worked out from, and
// those settings, as module_state's `sent_libraries` keeps them: held here
// while compared, since another thread may replace them meanwhile.
struct LastWorkedOut {
    explicit LastWorkedOut(Library which)
        : kept(module_state.sent_libraries[which]),
          values(nb::borrow(kept.first)),
          differing(nb::borrow(kept.second)) {}

    // Keeps `differing_now`, worked out from `values_now`, for the next
    // call and returns it.
    nb::object keep(nb::object values_now, nb::dict differing_now) {
        // The old ones go only once the new are kept: letting go of them
        // may run Python code.
        nb::object old_values = nb::steal(kept.first), old_differing = nb::steal(kept.second);
        kept.first = values_now.release().ptr();
        kept.second = nb::object(differing_now).release().ptr();
        return differing_now;
    }

    std::pair<PyObject*, PyObject*>& kept;
    const nb::object values, differing;  // null until first worked out
};

// pandas' options or matplotlib's rcParams: a table walked in place,
// unchanged while its entries are those of the last walk.
nb::object differing_from_table(nb::handle module, Library which, nb::handle library) {
    bool pandas = which == kPandas;
    nb::object table = pandas ? pandas_table(module) : rc_table(library);
    if (!table.is_valid()) return nb::object();
    LastWorkedOut last(which);
    if (last.differing.is_valid() && table_unchanged(table.ptr(), last.values))
        return last.differing;
    // pandas' options lie in groups; rcParams is flat.
    nb::object registered =
        pandas ? nb::getattr(loaded_module(module, name<"pandas._config.config">()),
                             "_registered_options")
               : nb::object();
    auto [snapshot, settings] =
        table_settings(table.ptr(), [&](const std::vector<PyObject*>& path, PyObject* key) {
            return pandas && pandas_group(registered, path, key);
        });
    return last.keep(std::move(snapshot),
                     pandas ? pandas_differing(module, settings) : rc_differing(library, settings));
}

// scikit-learn's config, torch's state or scipy.special's error state:
// values read through the library's getters, unchanged while they equal
// those last read.
nb::object differing_from_getters(nb::handle module, Library which, nb::handle library) {
    nb::object values = getter_values(which, library);
    if (!values.is_valid()) return nb::object();
    LastWorkedOut last(which);
    if (last.differing.is_valid() && last.values.is_valid() && same(last.values, values))
        return last.differing;
    return last.keep(values, getter_differing(which, module, values));
}

// The settings of one loaded library that differ from its defaults, worked
// out again only when its values changed since they were last worked out;
// null when this version of the library keeps its settings otherwise.
nb::object differing_settings(nb::handle module, Library which, nb::handle library) {
    if (which == kPandas || which == kMatplotlib)
        return differing_from_table(module, which, library);
    return differing_from_getters(module, which, library);
}

}  // namespace

nb::object library_settings(nb::handle module) {
    nb::dict sent;
    nb::object modules = support::attr(global(module, name<"sys">()), name<"modules">());
    std::array<nb::handle, kLibraries> names = library_names();
    for (std::size_t which = 0; which < kLibraries; ++which) {
        nb::object library = support::get_or_none(modules, names[which]);
        if (library.is_none()) continue;
        nb::object differing = differing_settings(module, static_cast<Library>(which), library);
        if (differing.is_valid() && support::length(differing) > 0) sent[names[which]] = differing;
    }
    return sent;
}

namespace {

// Containers nested deeper than this count as more than plain values: a
// value that holds itself is never walked to its end.
constexpr int kDeepestPlain = 32;

bool plain_within(nb::handle value, int depth) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
        PyComplex_CheckExact(v) || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v))
        return true;
    if (depth >= kDeepestPlain) return false;
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        for (nb::handle item : value)
            if (!plain_within(item, depth + 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(v)) {
        Py_ssize_t at = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &at, &key, &item))
            if (!plain_within(key, depth + 1) || !plain_within(item, depth + 1)) return false;
        return true;
    }
    return false;
}

}  // namespace

bool plain_value(nb::handle value) { return plain_within(value, 0); }

}  // namespace ostrel::redadara

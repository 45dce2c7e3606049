// What an offloaded call carries of the caller's settings.

#include "remote/outbound/call_settings.hpp"
#include "remote/outbound/credentials.hpp"
#include "remote/outbound/library_settings.hpp"

#include <utility>

#include "prelude.hpp"
#include "core/records.hpp"
#include "remote/reply/replay.hpp"
#include "remote/run/remote_run.hpp"

namespace ostrel::redadara {

namespace {

// (encoding, errors, isatty(), whether it has a byte buffer) of one
// standard stream, or None: what its writes fail on and what the call may
// ask of it.
nb::object stream_settings(nb::handle stream) {
    if (stream.is_none()) return nb::none();
    nb::object encoding = attr_or(stream, name<"encoding">(), Py_None);
    nb::object errors = attr_or(stream, name<"errors">(), Py_None);
    bool tty = false, buffered = false;
    support::ignoring_exceptions([&] {
        tty = truthy(call_method(stream, name<"isatty">()));
    });
    support::ignoring_exceptions([&] {
        buffered = support::optional_attr(stream, name<"buffer">()).is_valid();
    });
    return nb::make_tuple(encoding, errors, nb::bool_(tty), nb::bool_(buffered));
}

// (root level, logging.disable level, {name: level} of the loggers whose
// level is set): whether a record is made at all in the call.
nb::object logger_levels(nb::handle logging) {
    nb::object root = nb::getattr(logging, name<"root">());
    nb::object manager = nb::getattr(root, name<"manager">());
    nb::object logger_class = nb::getattr(logging, name<"Logger">());
    nb::dict levels;
    nb::object items = check(PySequence_List(
        call_method(nb::getattr(manager, name<"loggerDict">()), name<"items">()).ptr()));
    for (nb::handle item : items) {
        nb::handle logger = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!instance_of(logger, logger_class)) continue;  // a placeholder
        nb::object level = nb::getattr(logger, name<"level">());
        if (truthy(level)) levels[PyTuple_GET_ITEM(item.ptr(), 0)] = level;
    }
    return nb::make_tuple(nb::getattr(root, name<"level">()),
                          nb::getattr(manager, name<"disable">()), levels);
}

// (error state, error callable when a state calls it, print options).
nb::object read_numpy_settings(nb::handle numpy) {
    nb::object err = call_method(numpy, name<"geterr">());
    nb::object callback = nb::none();
    for (nb::handle mode : call_method(err, name<"values">()))
        if (nb::borrow(mode).equal(nb::str("call")) || nb::borrow(mode).equal(nb::str("log"))) {
            callback = call_method(numpy, name<"geterrcall">());
            break;
        }
    return nb::make_tuple(err, callback, call_method(numpy, name<"get_printoptions">()));
}

// The objects that hold numpy's error state (with its callable) and its
// print options: numpy keeps each in a context variable and puts a new
// object there at every change. Invalid where this numpy keeps them
// otherwise.
nb::object numpy_stamps(nb::handle module) {
    static constexpr std::pair<const char*, const char*> places[] = {
        {"numpy._core._ufunc_config", "_extobj_contextvar"},
        {"numpy._core.arrayprint", "format_options"}};
    nb::object stamps = check(PyTuple_New(2));
    for (Py_ssize_t i = 0; i < 2; ++i) {
        auto [holder_name, variable_name] = places[i];
        nb::object holder = loaded_module(module, nb::str(holder_name));
        nb::object variable = holder.is_none()
                                  ? nb::object()
                                  : support::optional_attr(holder, nb::str(variable_name));
        if (!variable.is_valid() || !PyContextVar_CheckExact(variable.ptr())) return nb::object();
        PyObject* value = nullptr;
        check(PyContextVar_Get(variable.ptr(), nullptr, &value));
        if (!value) return nb::object();
        PyTuple_SET_ITEM(stamps.ptr(), i, value);
    }
    return stamps;
}

// numpy's settings, read again only when numpy has put new objects in
// place of the ones they were last read from (those are kept, so that no
// other object takes their place in memory meanwhile).
nb::object numpy_settings(nb::handle module, nb::handle numpy) {
    // Only for the numpy that is loaded (a probe may give another).
    nb::object stamps = numpy.is(loaded_module(module, name<"numpy">())) ? numpy_stamps(module)
                                                                          : nb::object();
    auto& [last_stamps, last_settings] = module_state.sent_numpy;
    // Held here while compared: another thread may replace them meanwhile.
    nb::object known_stamps = nb::borrow(last_stamps), known = nb::borrow(last_settings);
    if (stamps.is_valid() && known_stamps.is_valid() &&
        PyTuple_GET_ITEM(stamps.ptr(), 0) == PyTuple_GET_ITEM(known_stamps.ptr(), 0) &&
        PyTuple_GET_ITEM(stamps.ptr(), 1) == PyTuple_GET_ITEM(known_stamps.ptr(), 1))
        return known;
    nb::object settings = read_numpy_settings(numpy);
    if (stamps.is_valid()) {
        nb::object old_stamps = nb::steal(last_stamps), old_settings = nb::steal(last_settings);
        last_stamps = stamps.release().ptr();
        last_settings = nb::object(settings).release().ptr();
        module_state.sent_numpy_plain = false;  // not looked at yet
    }
    return settings;
}

// The environment but for credentials (credentials.hpp): os.environ's own
// table of encoded names and values where it keeps one (a copy costs a
// hundredth of reading the mapping, which decodes every entry), else a dict
// of the mapping. The last one made is kept while the environment is
// unchanged.
nb::object environment(nb::handle module) {
    nb::object environ = nb::getattr(global(module, name<"os">()), name<"environ">());
    nb::object data = support::optional_attr(environ, nb::str("_data"));
    nb::object table = data.is_valid() && PyDict_CheckExact(data.ptr())
                           ? check(PyDict_Copy(data.ptr()))
                           : nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(environ);
    // The table and what was sent of it last time, kept for the process.
    auto& [last_table, last_sent] = module_state.sent_environment;
    if (last_table) {
        int same = PyObject_RichCompareBool(table.ptr(), last_table, Py_EQ);
        check(same);
        if (same) return nb::borrow(last_sent);
    }
    nb::object sent = check(PyDict_Copy(table.ptr()));
    nb::object names = check(PySequence_List(table.ptr()));
    for (nb::handle variable : names)
        if (holds_credential(variable, check(PyObject_GetItem(table.ptr(), variable.ptr()))))
            check(PyDict_DelItem(sent.ptr(), variable.ptr()));
    nb::object old_table = nb::steal(last_table), old_sent = nb::steal(last_sent);
    last_table = table.release().ptr();
    last_sent = nb::object(sent).release().ptr();
    return sent;
}

// (sys.argv, sys.orig_argv) as lists, or None where sys.argv is no list:
// the call parses the program's command line, not the worker's.
nb::object command_line() {
    PyObject* argv = PySys_GetObject("argv");  // borrowed
    if (argv == nullptr || !PyList_Check(argv)) return nb::none();
    nb::object kept = nb::borrow(argv);
    PyObject* orig = PySys_GetObject("orig_argv");
    nb::object orig_argv = orig != nullptr && PyList_Check(orig)
                               ? nb::object(check(PyList_GetSlice(orig, 0, PY_SSIZE_T_MAX)))
                               : nb::object(nb::list());
    return nb::make_tuple(check(PyList_GetSlice(kept.ptr(), 0, PY_SSIZE_T_MAX)), orig_argv);
}

// The interpreter options that change what a call's code does, as the
// worker compares them with its own (remote_run.py): read once, since they
// never change in a process's life.
nb::object interpreter_options() {
    if (!module_state.interpreter_options) {
        nb::object options = nb::getattr(remote_run(), "interpreter_options")();
        // Reading them may let another thread in: the first read stays.
        if (!module_state.interpreter_options)
            module_state.interpreter_options = options.release().ptr();
    }
    return nb::borrow(module_state.interpreter_options);
}

// What decides the pickle of `settings`: the settings themselves, the
// decimal context by what it holds (it changes in place), and the modules
// registered for by-value pickling (a class of theirs, a warning's
// category, pickles by value then). None where numpy's settings hold a
// callable (its error callback, a formatter), which may pickle otherwise
// next time.
nb::object settings_key(nb::handle settings, nb::handle cloudpickle) {
    nb::object key = check(PyDict_Copy(settings.ptr()));
    nb::object numpy = support::get_or_none(key, nb::str("numpy"));
    // numpy's settings as last read were looked at when they were read.
    bool known_numpy = numpy.ptr() == module_state.sent_numpy.second && module_state.sent_numpy_plain;
    if (!numpy.is_none() && !known_numpy) {
        if (!nb::borrow(numpy)[1].is_none()) return nb::none();
        for (nb::handle option : call_method(nb::borrow(numpy)[2], name<"values">()))
            if (!plain_value(option)) return nb::none();
        if (numpy.ptr() == module_state.sent_numpy.second) module_state.sent_numpy_plain = true;
    }
    nb::object decimal = support::get_or_none(key, nb::str("decimal"));
    if (!decimal.is_none()) key["decimal"] = nb::repr(decimal);
    // The libraries' settings by their own pickle where they hold more than
    // plain values (a cycler, a formatting function of the program's).
    nb::object libraries = support::get_or_none(key, nb::str("libraries"));
    if (!libraries.is_none() && !plain_value(libraries))
        key["libraries"] = call_method(cloudpickle, name<"dumps">(), libraries);
    key["by value"] = call_method(cloudpickle, name<"list_registry_pickle_by_value">());
    return key;
}

}  // namespace

nb::object pickled_settings(nb::handle module) {
    nb::object settings = call_settings(module);
    nb::object cloudpickle = nb::module_::import_("cloudpickle");
    nb::object key = settings_key(settings, cloudpickle);
    // The key and pickle last made, kept for the process; held here while
    // compared, since another thread may replace them meanwhile.
    auto& [last_key, last_pickle] = module_state.sent_settings;
    nb::object known_key = nb::borrow(last_key), known_pickle = nb::borrow(last_pickle);
    if (!key.is_none() && known_key.is_valid() && key.equal(known_key)) return known_pickle;
    nb::object pickled = call_method(cloudpickle, name<"dumps">(), settings);
    if (!key.is_none()) {
        nb::object old_key = nb::steal(last_key), old_pickle = nb::steal(last_pickle);
        last_key = key.release().ptr();
        last_pickle = nb::object(pickled).release().ptr();
    }
    return pickled;
}

nb::object call_settings(nb::handle module) {
    nb::dict settings;
    // The modules holding process-wide state (generators, figures, logging)
    // that are loaded here: the worker loads them before the call, so that
    // what the call does to them shows.
    nb::list held;
    for (const char* holder : {"random", "logging", "decimal", "numpy", "torch", "matplotlib.pyplot"})
        if (!loaded_module(module, nb::str(holder)).is_none()) held.append(nb::str(holder));
    settings["loaded"] = held;
    settings["environ"] = environment(module);
    nb::object warnings = global(module, name<"warnings">());
    settings["warnings"] = nb::make_tuple(
        check(PySequence_List(nb::getattr(warnings, name<"filters">()).ptr())),
        nb::getattr(warnings, name<"defaultaction">()));
    // Nothing is imported for a setting.
    nb::object logging = loaded_module(module, name<"logging">());
    if (!logging.is_none()) settings["logging"] = logger_levels(logging);
    nb::object numpy = numpy_module(module);
    if (!numpy.is_none()) settings["numpy"] = numpy_settings(module, numpy);
    nb::object decimal = loaded_module(module, name<"decimal">());
    if (!decimal.is_none()) settings["decimal"] = call_method(decimal, name<"getcontext">());
    // sys.__stdout__ and sys.__stderr__ too; where one is the program's
    // sys.stdout (sys.stderr), the name of that one stands for it.
    nb::dict streams;
    for (const char* stream : {"stdout", "stderr"})
        streams[stream] = stream_settings(standard_stream(stream));
    for (auto [original, current] : {std::pair{"__stdout__", "stdout"}, {"__stderr__", "stderr"}}) {
        nb::object stream = standard_stream(original);
        streams[original] = !stream.is_none() && stream.is(standard_stream(current))
                                ? nb::object(nb::str(current))
                                : stream_settings(stream);
    }
    settings["streams"] = streams;
    nb::object argv = command_line();
    if (!argv.is_none()) settings["argv"] = argv;
    // The limits a program raises for its calls: deep recursion, long
    // integers printed.
    nb::object sys = global(module, name<"sys">());
    settings["limits"] = nb::make_tuple(call_method(sys, name<"getrecursionlimit">()),
                                        call_method(sys, name<"get_int_max_str_digits">()));
    settings["options"] = interpreter_options();
    nb::object libraries = library_settings(module);
    if (PyDict_GET_SIZE(libraries.ptr()) > 0) settings["libraries"] = libraries;
    return settings;
}

}  // namespace ostrel::redadara

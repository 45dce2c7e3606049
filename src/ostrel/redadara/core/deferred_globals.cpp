// The module globals bound at first use instead of at import: the standard
// modules that only the monitor's work needs (`ast`, `inspect`, `logging`,
// `textwrap`, `threading`, `warnings`), `logger`, and the names taken from
// `typing`. Importing `ostrel.redadara` then loads only what its body needs
// (`enum` for the records), and `redadara()` only what its own work reads,
// so that a program keeps making the first import of every other standard
// module itself: one that records what `re.compile` sees while it imports a
// module records the same with and without the line.
//
// A deferred name is bound into the module's namespace when it is first
// read: as an attribute (the module's `__getattr__`), and as a global read
// by the module's own code (support::global asks `__getattr__` after the
// namespace and the builtins). A name the program or a test bound first, or
// replaced after, is never bound over.

#include "prelude.hpp"
#include "core/deferred_globals.hpp"
#include "core/records.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

enum class Kind {
    Module,  // the standard module of that name
    Typing,  // the attribute of that name of `typing`
    Logger,  // logging.getLogger("ostrel.redadara"), through the module's `logging`
};

struct Deferred {
    const char* name;
    Kind kind;
    void (*bound)(nb::handle value);  // what the module keeps of it, or null
};

constexpr Deferred kDeferred[] = {
    {"ast", Kind::Module, capture_ast_walk},
    {"inspect", Kind::Module, capture_inspect_predicates},
    {"logging", Kind::Module, nullptr},
    {"textwrap", Kind::Module, nullptr},
    {"threading", Kind::Module, nullptr},
    {"warnings", Kind::Module, nullptr},
    {"logger", Kind::Logger, nullptr},
    {"Any", Kind::Typing, nullptr},
    {"Callable", Kind::Typing, nullptr},
    {"Dict", Kind::Typing, nullptr},
    {"List", Kind::Typing, nullptr},
    {"Optional", Kind::Typing, nullptr},
    {"Set", Kind::Typing, nullptr},
    {"Tuple", Kind::Typing, nullptr},
};

const Deferred* find(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return nullptr;
    for (const Deferred& entry : kDeferred)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), entry.name) == 0) return &entry;
    return nullptr;
}

nb::object make(nb::handle module, const Deferred& entry) {
    switch (entry.kind) {
        case Kind::Module:
            return nb::module_::import_(entry.name);
        case Kind::Typing:
            return nb::getattr(nb::module_::import_("typing"), entry.name);
        case Kind::Logger:
            break;
    }
    return call_method(global(module, name<"logging">()), name<"getLogger">(),
                       nb::str("ostrel.redadara"));
}

// The name's value, bound now unless it is there already. Making it may run
// Python code (an import) that lets another thread bind it first: the first
// value stored stays, and only the one that stored it is kept by the module.
nb::object bind(nb::handle module, const Deferred& entry) {
    nb::handle names = PyModule_GetDict(module.ptr());
    nb::str key(entry.name);
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(names.ptr(), key.ptr(), &found));
    if (found) return nb::steal(found);
    nb::object made = make(module, entry);
    PyObject* stored = nullptr;
    int had = PyDict_SetDefaultRef(names.ptr(), key.ptr(), made.ptr(), &stored);
    check(had);
    nb::object value = nb::steal(stored);
    if (!had && entry.bound) entry.bound(value);
    return value;
}

nb::object module_getattr(nb::handle module, nb::handle key) {
    if (const Deferred* entry = find(key)) return bind(module, *entry);
    // As the module type words it, with the name and object that let the
    // interpreter suggest a near name.
    nb::dict context;
    context["name"] = key;
    context["obj"] = module;
    nb::object message = check(PyUnicode_FromFormat(
        "module '%S' has no attribute '%S'", nb::getattr(module, name<"__name__">()).ptr(),
        key.ptr()));
    support::raise_instance(
        check(PyObject_Call(PyExc_AttributeError, nb::make_tuple(message).ptr(), context.ptr())));
}

nb::object module_dir(nb::handle module) {
    nb::list names = nb::borrow<nb::list>(check(PyDict_Keys(PyModule_GetDict(module.ptr()))));
    for (const Deferred& entry : kDeferred) {
        nb::str key(entry.name);
        int bound = PySequence_Contains(names.ptr(), key.ptr());
        check(bound);
        if (!bound) names.append(key);
    }
    return names;
}

PyMethodDef deferred_functions[] = {
    OSTREL_DEF(module_getattr, "__getattr__", "name",
               "Binds a standard module or typing name the module uses at its first read."),
    OSTREL_DEF(module_dir, "__dir__", "",
               "The module's names, those bound at first read included."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_deferred_globals(nb::handle module) { support::add_functions(module, deferred_functions); }

nb::object quiet_logger(nb::handle module) {
    nb::handle names = PyModule_GetDict(module.ptr());
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(names.ptr(), name<"logger">().ptr(), &found));
    if (found) return nb::steal(found);
    nb::object logging = loaded_module(module, name<"logging">());
    return logging.is_none() ? nb::object() : global(module, name<"logger">());
}

}  // namespace ostrel::redadara

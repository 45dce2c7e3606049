// The user-code test: only the program's own files are wrapped and walked,
// never the standard library, installed packages or this package.

#include "prelude.hpp"
#include "parts.hpp"

namespace ostrel::redadara {

namespace {

nb::object os_path(nb::handle module) { return nb::getattr(global(module, name<"os">()), "path"); }

// Collects absolute directories in a set, so that locations reported more than once collapse into
// one, and returns them as a tuple for check_user_code to test names against.
nb::object compute_exclude_prefixes(nb::handle module) {
    nb::object abspath = nb::getattr(os_path(module), name<"abspath">());
    nb::object sysconfig = nb::module_::import_("sysconfig");
    nb::set paths;
    for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"}) {
        nb::object path = nb::getattr(sysconfig, name<"get_paths">())().attr("get")(key, "");
        // An empty path is left out: abspath would turn it into the current directory, and the
        // program's own files there would then be excluded.
        if (truthy(path)) paths.add(abspath(path));
    }
    // An exception from `site` ends only this block; the paths added before it stay in the set.
    support::ignoring_exceptions([&] {
        nb::object site = nb::module_::import_("site");
        for (nb::handle entry : nb::getattr(site, name<"getsitepackages">())()) paths.add(abspath(entry));
        nb::object user_site = nb::getattr(site, name<"getusersitepackages">())();
        if (PyUnicode_Check(user_site.ptr())) paths.add(abspath(user_site));
    });
    nb::object own_file = global(module, name<"__file__">());
    // The directory that holds the module's own file, so that this package is not wrapped.
    paths.add(nb::getattr(os_path(module), name<"dirname">())(abspath(own_file)));

    // Longest prefix first. The order does not change a verdict, since one match anywhere in the
    // tuple is enough to exclude a file.
    nb::dict sort_kwargs;
    sort_kwargs["key"] = global(module, name<"len">());
    sort_kwargs["reverse"] = true;
    nb::object ordered = check(PyObject_Call(global(module, name<"sorted">()).ptr(),
                                             nb::make_tuple(paths).ptr(), sort_kwargs.ptr()));
    return nb::object(nb::tuple(ordered));
}

nb::object check_user_code(nb::handle module, nb::handle self, nb::handle filename) {
    // An empty or None name is settled before `startswith` is looked up on it. Names such as
    // <stdin> or <string> belong to code that has no file.
    if (!truthy(filename) ||
        truthy(nb::getattr(filename, name<"startswith">())("<")))
        return nb::object(nb::bool_(false));
    // Brings a relative name to the same absolute form as the prefixes, using the directory
    // current at the time of the check.
    nb::object absolute = support::call(nb::getattr(os_path(module), name<"abspath">()), filename);
    nb::object starts = nb::getattr(absolute, name<"startswith">());
    // A plain string prefix, with no separator boundary.
    for (nb::handle prefix : nb::getattr(self, name<"_exclude_prefixes">()))
        if (truthy(starts(prefix))) return nb::object(nb::bool_(false));
    return nb::object(nb::bool_(true));
}

nb::object is_user_code(nb::handle, nb::handle self, nb::handle filename) {
    nb::object cache = nb::getattr(self, name<"_filename_cache">());
    // None means not cached yet, so a stored False is returned as readily as True. The key is the
    // name as given: a later chdir does not change a verdict already stored for a relative name.
    nb::object verdict = support::call_method(cache, name<"get">(), filename);
    if (!verdict.is_none()) return verdict;
    // Goes through the attribute, so an override on the instance or a subclass decides the verdict
    // that is cached.
    verdict = support::call_method(self, name<"_check_user_code">(), filename);
    check(PyObject_SetItem(cache.ptr(), filename.ptr(), verdict.ptr()));
    return verdict;
}

}  // namespace

PyMethodDef user_code_functions[] = {
    OSTREL_DEF(compute_exclude_prefixes, "_compute_exclude_prefixes", ""),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef monitor_user_code_methods[] = {
    OSTREL_METHOD(check_user_code, "_RedadaraMonitor._check_user_code", "filename"),
    OSTREL_METHOD(is_user_code, "_RedadaraMonitor._is_user_code", "filename"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::redadara

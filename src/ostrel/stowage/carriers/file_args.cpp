// resolve_file_args: a call's local file and directory arguments become
// carriers before the call is sent.
//
// A value counts as a local path when it is a pathlib.Path naming an
// existing file or directory, or a str that is short, has no URL scheme, is
// written as a path (holds a separator) and names one; the cheap tests come
// first, so a string reaches the file system only when it passes them. A
// path on a pseudo file system (/proc, /sys, /dev...) is none. The
// walk looks at each argument and, for a list, tuple or dict argument, at
// its items, one level deep. The module's functions are found in its
// namespace at each use, so a replacement assigned on the module is obeyed;
// while they are still this module's own, they are called directly.

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "carriers/file_carriers.hpp"
#include "carriers/posix_files.hpp"
#include "prelude.hpp"
#include "support/local_trees.hpp"
#include "support/signature.hpp"
#include "support/unpack.hpp"
#include "support/without_gil.hpp"

namespace ostrel::stowage {

namespace {

// Each item of an iterable, in order.
template <class Visit>
void for_each(nb::handle iterable, Visit&& visit) {
    nb::object iterator = check(PyObject_GetIter(iterable.ptr()));
    while (nb::object item = next_item(iterator)) visit(item);
}

bool is_path(nb::handle module, nb::handle obj) {
    int found = PyObject_IsInstance(obj.ptr(), global(module, name<"Path">()).ptr());
    check(found);
    return found != 0;
}

nb::object os_path(nb::handle module) {
    return nb::getattr(global(module, name<"os">()), name<"path">());
}

// obj.startswith(("http://", "https://", "s3://", "gs://"))
bool has_url_scheme(nb::handle obj) {
    static PyObject* const schemes = [] {
        PyObject* t = Py_BuildValue("(ssss)", "http://", "https://", "s3://", "gs://");
        if (!t) throw nb::python_error();
        return t;  // kept for the process
    }();
    if (PyUnicode_CheckExact(obj.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(schemes); ++i) {
            Py_ssize_t found = PyUnicode_Tailmatch(obj.ptr(), PyTuple_GET_ITEM(schemes, i), 0,
                                                   PY_SSIZE_T_MAX, -1);
            if (found < 0) throw nb::python_error();
            if (found) return true;
        }
        return false;
    }
    return truthy(call_method(obj, name<"startswith">(), nb::handle(schemes)));
}

nb::object string_written_as_path(nb::handle module, nb::handle obj) {
    bool written =
        contains(obj, name<"/">()) ||
        contains(obj, nb::getattr(global(module, name<"os">()), name<"sep">()));
    return nb::object(nb::bool_(written));
}

using StringWrittenAsPath =
    support::Signed<"_string_written_as_path", "obj", string_written_as_path>;

enum class Kind { file, dir };

// Whether `fn`, found as os.path's isfile or isdir, is still the
// interpreter's own (genericpath's) and that one still stats through the
// interpreter's own os.stat: the question can then be asked here.
bool is_interpreters_test(nb::handle fn, nb::handle test_name) {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules)) return false;
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(modules, name<"genericpath">().ptr(), &found));
    nb::object genericpath = nb::steal(found);
    check(PyDict_GetItemRef(modules, name<"posix">().ptr(), &found));
    nb::object posix = nb::steal(found);
    if (!genericpath.is_valid() || !posix.is_valid()) return false;
    if (!attr_or(genericpath, test_name, nb::none()).is(fn)) return false;
    nb::object os = attr_or(genericpath, name<"os">(), nb::none());
    return !os.is_none() &&
           attr_or(os, name<"stat">(), nb::none()).is(attr_or(posix, name<"stat">(), nb::none()));
}

// os.path.isfile(text) or os.path.isdir(text) for a str: false for a path
// that cannot be examined (missing, no permission, an embedded NUL).
template <Kind kind>
nb::object path_test(nb::handle module, nb::handle text) {
    nb::handle test_name = kind == Kind::file ? name<"isfile">() : name<"isdir">();
    nb::object fn = nb::getattr(nb::getattr(global(module, name<"os">()), name<"path">()), test_name);
    if (!PyUnicode_Check(text.ptr()) || !is_interpreters_test(fn, test_name))
        return call(fn, text);
    std::string path;
    try {
        path = fs_encoded(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // as os.stat's ValueError: not a path
        return nb::borrow(Py_False);
    }
    bool found = support::without_gil([&] {
        struct stat st;
        int rc;
        do rc = ::stat(path.c_str(), &st);
        while (rc < 0 && errno == EINTR);
        return rc == 0 && (kind == Kind::file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
    });
    return nb::borrow(found ? Py_True : Py_False);
}

// Whether the str or path `obj` names a file or directory on one of the
// kernel's pseudo file systems (/proc, /sys, /dev...; local_trees.hpp):
// what it holds means nothing where the call runs, so it is no local path
// to send.
bool on_pseudo(nb::handle obj) {
    std::string path;
    try {
        path = fs_encoded(obj);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
    return support::without_gil([&] { return support::on_pseudo_filesystem(path.c_str()); });
}

template <Kind kind>
nb::object is_local(nb::handle module, nb::handle obj) {
    constexpr bool file = kind == Kind::file;
    nb::object no = nb::borrow(Py_False);
    nb::object found;
    if (is_path(module, obj)) {
        found = call_method(obj, file ? name<"is_file">() : name<"is_dir">());
    } else {
        if (!PyUnicode_Check(obj.ptr())) return no;
        if (support::length(obj) >= 4096) return no;
        if (has_url_scheme(obj)) return no;
        if (!truthy(support::call_global<StringWrittenAsPath>(module, obj))) return no;
        found = path_test<kind>(module, obj);
    }
    return truthy(found) && on_pseudo(obj) ? no : found;
}

using IsLocalFile = support::Signed<"_is_local_file", "obj", is_local<Kind::file>>;
using IsLocalDir = support::Signed<"_is_local_dir", "obj", is_local<Kind::dir>>;

// The directory carrier of `dir_path`, named `dirname`.
nb::object directory_carrier(nb::handle module, nb::handle dir_path, nb::handle dirname) {
    nb::object packed = call(global(module, name<"_zip_directory">()), dir_path);
    auto [archive, file_count] = support::unpack<2>(packed);
    return call(global(module, name<"_RemoteDir">()), archive, dirname, file_count);
}

// A carrier of a relative name also holds that name as the program gave it
// (the str or the path itself): where the call runs, the remote run can
// hold the content under that name in the call's working directory and
// hand the function the name instead of the carrier. A carrier of an
// absolute name pickles as it always did.
nb::object given_name(nb::handle module, nb::handle carrier, nb::handle obj, bool path) {
    bool absolute = truthy(path ? call_method(obj, name<"is_absolute">())
                                : call_method(os_path(module), name<"isabs">(), obj));
    if (!absolute) nb::setattr(carrier, "_given_name", obj);
    return nb::borrow(carrier);
}

nb::object resolve_one(nb::handle module, nb::handle obj) {
    bool path = is_path(module, obj);
    bool text = PyUnicode_Check(obj.ptr());
    if ((path || text) && on_pseudo(obj)) return nb::borrow(obj);
    if (path && truthy(call_method(obj, name<"is_file">()))) {
        nb::object data = call_method(obj, name<"read_bytes">());
        return given_name(module, call(global(module, name<"_RemoteFile">()), data,
                                       nb::getattr(obj, name<"name">())),
                          obj, true);
    }
    if (text && truthy(path_test<Kind::file>(module, obj))) {
        nb::object file = call(global(module, name<"Path">()), obj);
        nb::object data = call_method(file, name<"read_bytes">());
        nb::object filename = call_method(os_path(module), name<"basename">(), obj);
        return given_name(module, call(global(module, name<"_RemoteFile">()), data, filename), obj,
                          false);
    }
    if (path && truthy(call_method(obj, name<"is_dir">())))
        return given_name(module, directory_carrier(module, obj, nb::getattr(obj, name<"name">())),
                          obj, true);
    if (text && truthy(path_test<Kind::dir>(module, obj))) {
        nb::object dir_path = call(global(module, name<"Path">()), obj);
        // "data/" and "data\\" are named "data".
        nb::object stripped = call_method(obj, name<"rstrip">(), nb::str("/\\"));
        nb::object dirname = call_method(os_path(module), name<"basename">(), stripped);
        return given_name(module, directory_carrier(module, dir_path, dirname), obj, false);
    }
    return nb::borrow(obj);
}

using ResolveOne = support::Signed<"_resolve_one", "obj", resolve_one>;

// One call's walk and its count of carriers made.
struct Walk {
    nb::handle module;
    long long found = 0;

    nb::object operator()(nb::handle obj, int depth) {
        if (truthy(support::call_global<IsLocalFile>(module, obj)) ||
            truthy(support::call_global<IsLocalDir>(module, obj))) {
            ++found;
            return support::call_global<ResolveOne>(module, obj);
        }
        if (depth > 0) return nb::borrow(obj);
        if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
            nb::list items;
            for_each(obj, [&](nb::handle item) { items.append((*this)(item, depth + 1)); });
            return rebuilt(obj, items);
        }
        if (PyDict_Check(obj.ptr())) {
            nb::dict values;
            for_each(call_method(obj, name<"items">()), [&](nb::handle pair) {
                auto [key, value] = support::unpack<2>(pair);
                check(PyDict_SetItem(values.ptr(), key.ptr(), (*this)(value, depth + 1).ptr()));
            });
            return values;
        }
        return nb::borrow(obj);
    }

    // A new list or tuple of `obj`'s own type holding `items`; a named
    // tuple, whose fields are separate arguments, through its `_make`.
    static nb::object rebuilt(nb::handle obj, nb::list items) {
        if (PyList_CheckExact(obj.ptr())) return items;
        if (PyTuple_CheckExact(obj.ptr())) return check(PyList_AsTuple(items.ptr()));
        nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
        if (PyTuple_Check(obj.ptr())) {
            nb::object make = support::attr_or(type, name<"_make">(), nb::none());
            if (!make.is_none()) return call(make, items);
        }
        return call(type, items);
    }
};

// A str where the tuple goes would be walked character by character, and
// its "/" names the root: both are refused before any file is looked at.
void check_call_arguments(nb::handle positional, nb::handle keywords) {
    if (!PyTuple_Check(positional.ptr()) && !PyList_Check(positional.ptr()))
        support::raise(PyExc_TypeError,
                       "resolve_file_args() argument 'args' must be a tuple or list, not %s",
                       Py_TYPE(positional.ptr())->tp_name);
    if (!PyDict_Check(keywords.ptr()))
        support::raise(PyExc_TypeError,
                       "resolve_file_args() argument 'kwargs' must be a dict, not %s",
                       Py_TYPE(keywords.ptr())->tp_name);
}

nb::object resolve_file_args(nb::handle module, nb::handle positional, nb::handle keywords) {
    check_call_arguments(positional, keywords);
    Walk walk{module};
    nb::list new_args;
    for_each(positional, [&](nb::handle value) { new_args.append(walk(value, 0)); });
    nb::object new_args_tuple = check(PyList_AsTuple(new_args.ptr()));
    nb::dict new_kwargs;
    for_each(call_method(keywords, name<"items">()), [&](nb::handle pair) {
        auto [key, value] = support::unpack<2>(pair);
        check(PyDict_SetItem(new_kwargs.ptr(), key.ptr(), walk(value, 0).ptr()));
    });
    return nb::object(nb::make_tuple(new_args_tuple, new_kwargs, walk.found));
}

PyMethodDef file_arg_functions[] = {
    OSTREL_DEF(resolve_file_args, "resolve_file_args", "args, kwargs",
               R"(Replace the local file and directory paths among a call's arguments by
carriers that write the content out where the call runs.

Each argument, and each item of a list, tuple or dict argument (one level),
that names an existing local file or directory becomes a carrier: a file
travels as its bytes (RemoteFile('data.csv', 1024 bytes)), a directory as a
ZIP archive of its regular files (RemoteDir('data', 3 files, 415 bytes)).
A pathlib.Path counts as it is; a str only when it is shorter than 4096
characters, has no http://, https://, s3:// or gs:// prefix and holds a "/"
("./data.csv", not "data.csv"). Files and directories of the kernel's
pseudo file systems (/proc, /sys, /dev and their kind) are views of this
machine, not data: they pass unchanged, as do all other values.

Where the call runs (ostrel must be installed there to unpickle a
carrier), the first use of a carrier as a path (open(), os.fspath(),
pathlib.Path(), str()) writes its content into a new owner-only temporary
directory ("ostrel_files_...", "ostrel_dirs_...") and the carrier is that
path from then on; the directories are not removed. Packing skips pipes,
sockets and devices and does not enter links to directories or mounts of
pseudo file systems. A carrier of
a relative name also keeps the name as given (its `_given_name`), so that
a remote run can hold the content under that name in the call's working
directory and hand the function the name itself.

Args:
    args: the call's positional arguments, a tuple or a list.
    kwargs: the call's keyword arguments, a dict.

Returns:
    (new_args, new_kwargs, files_found): a new tuple and dict with the
    carriers in place, and the number of carriers made.

Raises:
    TypeError: args is not a tuple or list, or kwargs not a dict; nothing
        is looked at then.
    OSError: a file or directory that cannot be read (a dangling link
        among a directory's entries included).)"),
    OSTREL_SIGNED(IsLocalFile),
    OSTREL_SIGNED(IsLocalDir),
    OSTREL_SIGNED(StringWrittenAsPath),
    OSTREL_SIGNED(ResolveOne),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_file_args(nb::handle module) { support::add_functions(module, file_arg_functions); }

}  // namespace ostrel::stowage

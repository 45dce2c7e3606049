// _RemoteFile and _RemoteDir: a local file's bytes, or a ZIP archive of a
// local directory, travelling inside a pickled call. The side that first
// asks for the path (the remote worker) writes the content into a fresh
// temporary directory; from then on the carrier is the path of that copy.
//
// Both are plain classes deriving from os.PathLike, their state in the
// instance dictionary, so they pickle as a reference to their class in this
// module plus their attributes. A write-out is recorded only once it has
// succeeded: a failed one removes its directory and the next request tries
// again, so no half-written copy is ever handed out. One module-level lock
// makes concurrent first requests write once; a request for a carrier that
// is already written out reads one attribute and takes no lock.
//
// A carrier made by the walk is named by a single path component. One that
// arrives crafted is held to that: a name with a separator (an absolute one
// starts with it) is refused, and a directory named "", "." or ".." is
// extracted into its fresh directory itself, never into the shared one above.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include "carriers/file_carriers.hpp"
#include "prelude.hpp"
#include "support/signature.hpp"
#include "carriers/posix_files.hpp"
#include "support/classes.hpp"
#include "support/without_gil.hpp"
#include "support/py_lock.hpp"

namespace ostrel::stowage {

using support::SelfView;
using support::without_gil;

namespace {

enum class Kind { file, dir };

template <Kind kind>
const support::ClassTag& class_tag() {
    return kind == Kind::file ? module_state.file_class : module_state.dir_class;
}

bool is_text(nb::handle value, const char* text) {
    return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// The carrier's name as one path component: a str without a separator.
void check_component(nb::handle module, nb::handle component, const char* what) {
    if (!PyUnicode_Check(component.ptr()))
        support::raise(PyExc_TypeError, "%s name must be str, not %.100s", what,
                       Py_TYPE(component.ptr())->tp_name);
    nb::object os = global(module, name<"os">());
    nb::object sep = nb::getattr(os, name<"sep">()), altsep = nb::getattr(os, name<"altsep">());
    for (nb::handle separator : {name<"/">(), nb::handle(sep), nb::handle(altsep)})
        if (!separator.is_none() && support::contains(component, separator))
            support::raise(PyExc_ValueError, "%s name must be a single path component, not %R",
                           what, component.ptr());
}

// tempfile.mkdtemp(prefix=prefix): new, empty, its owner's alone.
nb::object fresh_directory(const char* prefix) {
    nb::object tempfile = import("tempfile");
    return call(nb::getattr(tempfile, name<"mkdtemp">()), nb::none(), nb::str(prefix));
}

// Runs `fill`; when it fails, whatever the error, the fresh directory goes
// before the error reaches the caller.
template <class Fill>
void filling(nb::handle directory, Fill&& fill) {
    bool filled = false;
    support::finally(
        [&] {
            fill();
            filled = true;
        },
        [&] {
            if (filled) return;
            support::ignoring_exceptions([&] {
                nb::object shutil = import("shutil");
                call(nb::getattr(shutil, name<"rmtree">()), directory, nb::bool_(true));
            });
        });
}

// Writes all of `data` (any bytes-like object) to the new file `path`.
void write_new_file(nb::handle path, nb::handle data) {
    std::string target = fs_encoded(path);
    Py_buffer view;
    check(PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE));
    int error = without_gil([&] {
        int fd;
        do fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        Fd file(fd);
        const char* next = static_cast<const char*>(view.buf);
        Py_ssize_t left = view.len;
        while (left > 0) {
            ssize_t n = ::write(file.get(), next, static_cast<std::size_t>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            next += n;
            left -= n;
        }
        return file.close();
    });
    PyBuffer_Release(&view);
    if (error) raise_os_error(error, target);
}

nb::object write_out_file(nb::handle module, const SelfView& self) {
    nb::object filename = self.get(name<"_filename">());
    check_component(module, filename, "a file carrier's");
    if (is_text(filename, "") || is_text(filename, ".") || is_text(filename, ".."))
        support::raise(PyExc_ValueError, "a file carrier's name must name a file, not %R",
                       filename.ptr());
    nb::object directory = fresh_directory("ostrel_files_");
    nb::object os_path = nb::getattr(global(module, name<"os">()), name<"path">());
    nb::object path = call_method(os_path, name<"join">(), directory, filename);
    filling(directory, [&] { write_new_file(path, self.get(name<"_data">())); });
    return path;
}

nb::object write_out_dir(nb::handle module, const SelfView& self) {
    nb::object dirname = self.get(name<"_dirname">());
    check_component(module, dirname, "a directory carrier's");
    nb::object directory = fresh_directory("ostrel_dirs_");
    // "" and "." name the fresh directory itself once joined; ".." would
    // name the shared one above it, so it stands for the fresh one.
    nb::object path = is_text(dirname, "..")
                          ? directory
                          : call_method(
                                nb::getattr(global(module, name<"os">()), name<"path">()),
                                name<"join">(), directory, dirname);
    filling(directory, [&] {
        nb::object io = import("io");
        nb::object zipfile = import("zipfile");
        nb::object memory = call(nb::getattr(io, name<"BytesIO">()), self.get(name<"_data">()));
        nb::object archive = call(nb::getattr(zipfile, name<"ZipFile">()), memory);
        // Drops drive parts, leading separators and "", "." and ".."
        // components from member names; checks each member's CRC-32.
        call_method(archive, name<"extractall">(), path);
        call_method(archive, name<"close">());
    });
    return path;
}

template <Kind kind>
nb::object materialize(nb::handle module, const SelfView& self) {
    nb::object path = self.get(name<"_path">());
    if (!path.is_none()) return path;
    support::LockGuard hold(global(module, name<"_carrier_lock">()));
    path = self.get(name<"_path">());  // written out while this thread waited
    if (!path.is_none()) return path;
    path = kind == Kind::file ? write_out_file(module, self) : write_out_dir(module, self);
    self.set(name<"_path">(), path);
    return path;
}

template <Kind kind>
nb::object materialize_method(nb::handle module, nb::handle self) {
    return materialize<kind>(module, SelfView(self, class_tag<kind>()));
}

using MaterializeFile =
    support::Method<"_RemoteFile._materialize", "", materialize_method<Kind::file>>;
using MaterializeDir =
    support::Method<"_RemoteDir._materialize", "", materialize_method<Kind::dir>>;
template <Kind kind>
using Materialize = std::conditional_t<kind == Kind::file, MaterializeFile, MaterializeDir>;

// __fspath__ and __str__: self._materialize().
template <Kind kind>
nb::object path_method(nb::handle module, nb::handle self) {
    SelfView view(self, class_tag<kind>());
    if (view.own_method(name<"_materialize">())) return materialize<kind>(module, view);
    return view.call<Materialize<kind>>();
}

Py_ssize_t data_length(nb::handle self) {
    return support::length(nb::getattr(self, name<"_data">()));
}

nb::object file_init(nb::handle, nb::handle self, nb::handle data, nb::handle filename) {
    nb::setattr(self, name<"_data">(), data);
    nb::setattr(self, name<"_filename">(), filename);
    nb::setattr(self, name<"_path">(), nb::none());
    return nb::none();
}

nb::object file_repr(nb::handle, nb::handle self) {
    nb::object filename = nb::getattr(self, name<"_filename">());
    return check(PyUnicode_FromFormat("RemoteFile(%R, %zd bytes)", filename.ptr(),
                                      data_length(self)));
}

nb::object dir_init(nb::handle, nb::handle self, nb::handle data, nb::handle dirname,
                    nb::handle file_count) {
    nb::setattr(self, name<"_data">(), data);
    nb::setattr(self, name<"_dirname">(), dirname);
    nb::setattr(self, name<"_file_count">(), file_count);
    nb::setattr(self, name<"_path">(), nb::none());
    return nb::none();
}

nb::object dir_repr(nb::handle, nb::handle self) {
    nb::object dirname = nb::getattr(self, name<"_dirname">());
    nb::object file_count = nb::getattr(self, name<"_file_count">());
    return check(PyUnicode_FromFormat("RemoteDir(%R, %S files, %zd bytes)", dirname.ptr(),
                                      file_count.ptr(), data_length(self)));
}

PyMethodDef file_init_def = OSTREL_DEF(file_init, "_RemoteFile.__init__", "self, data, filename");
PyMethodDef file_methods[] = {
    OSTREL_SIGNED(MaterializeFile),
    OSTREL_METHOD(path_method<Kind::file>, "_RemoteFile.__fspath__", ""),
    OSTREL_METHOD(path_method<Kind::file>, "_RemoteFile.__str__", ""),
    OSTREL_METHOD(file_repr, "_RemoteFile.__repr__", ""),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef dir_init_def =
    OSTREL_DEF(dir_init, "_RemoteDir.__init__", "self, data, dirname, file_count");
PyMethodDef dir_methods[] = {
    OSTREL_SIGNED(MaterializeDir),
    OSTREL_METHOD(path_method<Kind::dir>, "_RemoteDir.__fspath__", ""),
    OSTREL_METHOD(path_method<Kind::dir>, "_RemoteDir.__str__", ""),
    OSTREL_METHOD(dir_repr, "_RemoteDir.__repr__", ""),
    {nullptr, nullptr, 0, nullptr},
};

void add_carrier_class(nb::handle module, const char* class_name, PyMethodDef* init,
                       PyMethodDef* methods, support::ClassTag& tag) {
    nb::object path_like = nb::getattr(global(module, name<"os">()), name<"PathLike">());
    nb::object cls = support::make_class(module, class_name, nb::make_tuple(path_like), nb::dict());
    support::add_init(module, cls, init);
    support::add_self_methods(cls, methods);
    // The class was made while os.PathLike's __fspath__ was still its
    // abstract method.
    nb::module_::import_("abc").attr("update_abstractmethods")(cls);
    tag.capture(cls, module);
    nb::setattr(module, class_name, cls);
}

}  // namespace

void add_carriers(nb::handle module) {
    add_carrier_class(module, "_RemoteFile", &file_init_def, file_methods, module_state.file_class);
    add_carrier_class(module, "_RemoteDir", &dir_init_def, dir_methods, module_state.dir_class);
    nb::setattr(module, "_carrier_lock",
                nb::getattr(global(module, name<"threading">()), name<"RLock">())());
}

}  // namespace ostrel::stowage

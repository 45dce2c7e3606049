// The session input file sits by default in a directory that every local
// user can write, and the loop runs whatever prompts it finds there: a link
// or a file planted there by someone else is refused, and so is anything but
// a regular file (a FIFO would block the loop in its open for good). Both
// opens refuse to follow a final symbolic link and never wait for a FIFO's
// other end, so what is planted after the check is refused by the checks of
// the opened file.

#include "prelude.hpp"
#include "session_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

namespace ostrel::serve {

namespace {

[[noreturn]] void refuse(nb::handle path, const char* why) {
    support::raise(PyExc_PermissionError, "refusing the session input file %R: %s", path.ptr(), why);
}

void refuse_other_owner(nb::handle os, nb::handle path, nb::handle status) {
    nb::object owner = nb::getattr(status, name<"st_uid">());
    if (!owner.equal(nb::getattr(os, name<"geteuid">())()))
        refuse(path, "it belongs to another user");
}

unsigned long mode_of(nb::handle status) {
    unsigned long mode = PyLong_AsUnsignedLongMask(nb::getattr(status, name<"st_mode">()).ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    return mode;
}

// A directory is left to the open, which raises IsADirectoryError.
void refuse_irregular(nb::handle path, unsigned long mode) {
    if (!S_ISREG(mode) && !S_ISDIR(mode)) refuse(path, "it is not a regular file");
}

// The `opener` of both opens: os.open with O_NOFOLLOW and O_NONBLOCK added
// (which changes nothing for a regular file). A file it creates is the
// owner's alone (0600): the prompts it will hold are the session's, in a
// directory every local user can read.
nb::object open_no_follow(nb::handle module, nb::handle path, nb::handle flags) {
    nb::object os = global(module, name<"os">());
    nb::object all_flags =
        flags | nb::getattr(os, name<"O_NOFOLLOW">()) | nb::getattr(os, name<"O_NONBLOCK">());
    try {
        return nb::getattr(os, name<"open">())(path, all_flags, 0600);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError)) {
            nb::object number = nb::getattr(e.value(), name<"errno">());
            if (number.equal(nb::int_(ELOOP))) {
                support::Handling handling(e.value());
                refuse(path, "it is a symbolic link");
            }
        }
        throw;
    }
}

PyMethodDef open_no_follow_def =
    OSTREL_DEF(open_no_follow, "_open_no_follow", "path, flags");

nb::object opener(nb::handle module) {
    return support::check(PyCFunction_NewEx(&open_no_follow_def, module.ptr(), nullptr));
}

}  // namespace

void refuse_foreign_input(nb::handle module, nb::handle path) {
    nb::object os = global(module, name<"os">());
    nb::object status;
    try {
        status = nb::getattr(os, name<"lstat">())(path);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError)) return;  // missing, or the opens will say why
        throw;
    }
    unsigned long mode = mode_of(status);
    if (S_ISLNK(mode)) refuse(path, "it is a symbolic link");
    refuse_irregular(path, mode);
    refuse_other_owner(os, path, status);
}

void create_if_missing(nb::handle module, nb::handle path) {
    try {
        nb::object file = global(module, name<"open">())(path, "a", nb::arg("opener") = opener(module));
        call_method(file, name<"close">());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

nb::object open_input(nb::handle module, nb::handle path) {
    nb::object file = global(module, name<"open">())(
        path, "r", nb::arg("encoding") = "utf-8", nb::arg("opener") = opener(module));
    try {
        // A file put there between the check and the opens.
        nb::object os = global(module, name<"os">());
        nb::object status = nb::getattr(os, name<"fstat">())(call_method(file, name<"fileno">()));
        refuse_irregular(path, mode_of(status));
        refuse_other_owner(os, path, status);
    } catch (const std::exception&) {
        call_method(file, name<"close">());
        throw;
    }
    return file;
}

}  // namespace ostrel::serve

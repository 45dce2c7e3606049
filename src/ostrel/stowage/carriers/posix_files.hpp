// Files read and written by the C++ itself, with the GIL released.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "prelude.hpp"

namespace ostrel::stowage {

// A file descriptor, closed on every way out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // close(2)'s own error, which may be the first report of a failed write.
    int close() { return ::close(std::exchange(fd_, -1)) < 0 ? errno : 0; }

private:
    int fd_ = -1;
};

// Raises the OSError subclass of `error` for the file system path `path`
// (bytes as the OS has them), as the interpreter's own I/O would.
[[noreturn]] inline void raise_os_error(int error, const std::string& path) {
    nb::object filename = check(PyUnicode_DecodeFSDefaultAndSize(
        path.data(), static_cast<Py_ssize_t>(path.size())));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

// os.fsencode of a str, bytes or path-like value, as bytes for the OS;
// ValueError for an embedded NUL.
inline std::string fs_encoded(nb::handle path) {
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw nb::python_error();
    nb::object encoded = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

}  // namespace ostrel::stowage

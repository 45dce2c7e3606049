// _zip_directory: packs a local directory tree into one ZIP archive in memory,
// for a directory carrier.
//
// The C++ walks the tree and reads the files with the GIL released; the
// interpreter's zipfile writes the archive (member headers, deflate at its
// default level, CRC-32, ZIP64 where needed). The walk is os.walk's: top
// down, each directory's files in listing order before its subdirectories,
// links to directories listed but not entered, a directory that cannot be
// listed (or whose listing breaks off) skipped without an error, and so is
// a mount of a pseudo file system (/proc, /sys, /dev...) met on the way: a
// view of this machine, not data (support/local_trees.hpp). Only
// regular files are packed, a link to one with its target's content: a
// pipe, socket or device could block or never end, so it is left out and
// not counted. A modification time outside the years a ZIP date holds
// (1980 to 2107) is clamped into them rather than failing the call.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "carriers/file_carriers.hpp"
#include "prelude.hpp"
#include "support/local_trees.hpp"
#include "support/signature.hpp"
#include "carriers/posix_files.hpp"
#include "support/objects.hpp"
#include "support/without_gil.hpp"

namespace ostrel::stowage {

using support::without_gil;

namespace {

// Files are read into the compressor in pieces of this size; a file no
// larger goes in with one call.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// os.path.join for two byte paths.
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + '/' + name;
}

// DirEntry.is_dir(): follows links; an entry that cannot be examined is no directory.
bool is_dir_entry(const std::string& path, unsigned char type) {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct Listing {
    std::vector<std::string> dirs;
    std::vector<std::string> others;
    dev_t dev = 0;  // of the directory listed
};

// One directory's entries in listing order; false when it cannot be listed
// or the listing breaks off (os.walk then skips the whole directory), and
// for a pseudo file system, which the top or a mount below it (a device
// other than its parent's, `parent_dev`) may be.
bool list_directory(const std::string& dir, std::optional<dev_t> parent_dev, Listing& out) {
    DIR* stream = ::opendir(dir.c_str());
    if (!stream) return false;
    struct stat self;
    if (::fstat(::dirfd(stream), &self) == 0) {
        out.dev = self.st_dev;
        if (support::pseudo_mount(::dirfd(stream), self.st_dev, parent_dev)) {
            ::closedir(stream);
            return false;
        }
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            bool complete = errno == 0;
            ::closedir(stream);
            return complete;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        (is_dir_entry(join(dir, name), entry->d_type) ? out.dirs : out.others)
            .push_back(std::move(name));
    }
}

struct FileEntry {
    std::string path;    // as the walk joined it
    std::string member;  // relative to the top, components joined by "/"
};

// Every non-directory name of the tree, in os.walk's order.
std::vector<FileEntry> walk_tree(const std::string& top) {
    struct Pending {
        std::string path;
        std::string prefix;
        std::optional<dev_t> parent_dev;  // none for the top
    };
    std::vector<FileEntry> files;
    std::vector<Pending> stack{{top, "", std::nullopt}};
    while (!stack.empty()) {
        Pending dir = std::move(stack.back());
        stack.pop_back();
        Listing listing;
        if (!list_directory(dir.path, dir.parent_dev, listing)) continue;
        for (const std::string& name : listing.others)
            files.push_back({join(dir.path, name), dir.prefix + name});
        for (auto it = listing.dirs.rbegin(); it != listing.dirs.rend(); ++it) {
            std::string path = join(dir.path, *it);
            if (!is_link(path))
                stack.push_back({std::move(path), dir.prefix + *it + "/", listing.dev});
        }
    }
    return files;
}

// A chunk's room, left uninitialised: only the pages a read fills are touched.
struct Buffer {
    std::unique_ptr<char[]> bytes{new char[kChunk]};
    char* data() const { return bytes.get(); }
    static constexpr std::size_t size() { return kChunk; }
};

// Fills `buffer` from `fd` up to its size or the end of the file; the byte
// count, or -errno.
ssize_t read_chunk(int fd, Buffer& buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

// A file opened for packing, with its first chunk read.
struct Opened {
    int error = 0;         // errno of the step that failed
    bool skipped = false;  // not a regular file
    struct stat st{};
    Fd fd;
    ssize_t first = 0;     // bytes of the first chunk
};

Opened open_file(const std::string& path, Buffer& buffer) {
    Opened file;
    auto failed = [&](int error) {
        file.error = error;
        return std::move(file);
    };
    auto skipped = [&] {
        file.skipped = true;
        return std::move(file);
    };
    int rc;
    do rc = ::stat(path.c_str(), &file.st);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return failed(errno);
    if (!S_ISREG(file.st.st_mode)) return skipped();
    // Non-blocking, should a pipe have taken the file's place since.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return failed(errno);
    file.fd = Fd(fd);
    if (::fstat(fd, &file.st) < 0) return failed(errno);
    if (!S_ISREG(file.st.st_mode)) return skipped();
    file.first = read_chunk(fd, buffer);
    if (file.first < 0) return failed(static_cast<int>(-file.first));
    return file;
}

// The modification time as ZipInfo's date_time, local time as
// time.localtime() gives it, clamped into the years a ZIP date holds.
nb::object date_time(const struct stat& st) {
    time_t seconds = st.st_mtim.tv_sec;
    struct tm local{};
    bool known = ::localtime_r(&seconds, &local) != nullptr;
    long long year = known ? local.tm_year + 1900LL : (seconds < 0 ? 0 : 9999);
    if (year < 1980) return nb::make_tuple(1980, 1, 1, 0, 0, 0);
    if (year > 2107) return nb::make_tuple(2107, 12, 31, 23, 59, 59);
    return nb::make_tuple(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec);
}

nb::object bytes_of(const Buffer& buffer, ssize_t size) {
    return check(PyBytes_FromStringAndSize(buffer.data(), size));
}

// The archive being written and what each member needs of zipfile.
struct Archive {
    nb::object zip;          // zipfile.ZipFile
    nb::object info_type;    // zipfile.ZipInfo
    nb::object deflated;     // zipfile.ZIP_DEFLATED
    Buffer buffer{};

    // Adds one file as a member; false when it is not a regular file.
    bool add(const FileEntry& file) {
        Opened opened = without_gil([&] { return open_file(file.path, buffer); });
        if (opened.error) raise_os_error(opened.error, file.path);
        if (opened.skipped) return false;

        nb::object member = check(PyUnicode_DecodeFSDefaultAndSize(
            file.member.data(), static_cast<Py_ssize_t>(file.member.size())));
        nb::object info = call(info_type, member, date_time(opened.st));
        // As ZipInfo.from_file records them: the Unix mode in the high half.
        nb::setattr(info, name<"external_attr">(),
                    nb::int_((static_cast<unsigned long>(opened.st.st_mode) & 0xFFFF) << 16));
        nb::setattr(info, name<"compress_type">(), deflated);

        if (static_cast<std::size_t>(opened.first) < buffer.size()) {  // the whole file
            call_method(zip, name<"writestr">(), info, bytes_of(buffer, opened.first));
            return true;
        }
        // The size on disk decides whether the member needs ZIP64 fields.
        nb::setattr(info, name<"file_size">(), nb::int_(static_cast<long long>(opened.st.st_size)));
        nb::object out = call_method(zip, name<"open">(), info, nb::str("w"));
        ssize_t n = opened.first;
        while (n > 0) {
            call_method(out, name<"write">(), bytes_of(buffer, n));
            n = without_gil([&] { return read_chunk(opened.fd.get(), buffer); });
            if (n < 0) raise_os_error(static_cast<int>(-n), file.path);
        }
        call_method(out, name<"close">());
        return true;
    }
};

nb::object zip_directory(nb::handle, nb::handle dir_path) {
    std::string top = fs_encoded(dir_path);  // str, bytes or path-like, as os.walk takes
    std::vector<FileEntry> files = without_gil([&] { return walk_tree(top); });

    nb::object zipfile = import("zipfile");
    nb::object io = import("io");
    nb::object memory = call(nb::getattr(io, name<"BytesIO">()));
    nb::object deflated = nb::getattr(zipfile, name<"ZIP_DEFLATED">());
    Archive archive{call(nb::getattr(zipfile, name<"ZipFile">()), memory, nb::str("w"), deflated),
                    nb::getattr(zipfile, name<"ZipInfo">()), deflated};
    long long count = 0;
    for (const FileEntry& file : files) count += archive.add(file);
    call_method(archive.zip, name<"close">());
    return nb::object(nb::make_tuple(call_method(memory, name<"getvalue">()), count));
}

PyMethodDef packing_functions[] = {
    OSTREL_DEF(zip_directory, "_zip_directory", "dir_path"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_directory_packing(nb::handle module) { support::add_functions(module, packing_functions); }

}  // namespace ostrel::stowage

// Local files and directory trees as they travel as call arguments: which
// file systems hold no data to send, and how large a tree would be packed,
// known from its entries' metadata alone. `ostrel.stowage` packs by these
// rules and `ostrel.redadara` counts by them; neither module imports the
// other, so both include this header. Nothing here touches a Python object:
// callers run it with the GIL released.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::support {

namespace detail {

// Device nodes live on devtmpfs, which is one file system however often it
// is mounted (each mount shows its single superblock), or, in most
// containers, on a plain tmpfs that the runtime mounts on /dev and fills
// with nodes. Their devices stay the same while the process runs: once the
// mount table has named either, both are known for good, and the table is
// not read again for every file of a tmpfs (/tmp on many systems). Until
// then, each question reads the table, as /dev may be mounted later.
constexpr std::uint64_t kUnknownDevice = ~std::uint64_t{0};

struct NodeDevices {
    std::uint64_t devtmpfs = kUnknownDevice;  // wherever it is mounted
    std::uint64_t dev_mount = kUnknownDevice;  // the file system in view on /dev
};

struct KnownNodeDevices {
    std::atomic<std::uint64_t> devtmpfs{kUnknownDevice}, dev_mount{kUnknownDevice};
    std::atomic<bool> settled{false};
};

inline KnownNodeDevices& known_node_devices() {
    static KnownNodeDevices known;
    return known;
}

// The devices of the file systems that hold device nodes, from
// /proc/self/mountinfo, which names each mount's device ("major:minor", the
// third field), its mount point (the fifth) and, after " - ", its file
// system type. The last mount on /dev is the one in view.
inline NodeDevices node_devices() {
    KnownNodeDevices& known = known_node_devices();
    if (known.settled.load(std::memory_order_acquire))
        return {known.devtmpfs.load(std::memory_order_relaxed),
                known.dev_mount.load(std::memory_order_relaxed)};
    NodeDevices found;
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table) return found;
    char* line = nullptr;
    std::size_t room = 0;
    while (::getline(&line, &room, table) > 0) {
        unsigned major_number, minor_number;
        char mount_point[8];
        const char* kind = std::strstr(line, " - ");
        if (!kind || std::sscanf(line, "%*s %*s %u:%u %*s %7s", &major_number, &minor_number,
                                 mount_point) != 3)
            continue;
        std::uint64_t device = makedev(major_number, minor_number);
        if (std::strncmp(kind, " - devtmpfs ", 12) == 0) found.devtmpfs = device;
        if (std::strcmp(mount_point, "/dev") == 0) found.dev_mount = device;
    }
    std::free(line);
    std::fclose(table);
    if (found.devtmpfs != kUnknownDevice || found.dev_mount != kUnknownDevice) {
        known.devtmpfs.store(found.devtmpfs, std::memory_order_relaxed);
        known.dev_mount.store(found.dev_mount, std::memory_order_relaxed);
        known.settled.store(true, std::memory_order_release);
    }
    return found;
}

inline bool pseudo_magic(unsigned long magic) {
    switch (magic) {
        case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEVPTS_SUPER_MAGIC:
        case CGROUP_SUPER_MAGIC: case CGROUP2_SUPER_MAGIC: case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC: case SECURITYFS_MAGIC: case PSTOREFS_MAGIC: case BPF_FS_MAGIC:
        case EFIVARFS_MAGIC: case BINFMTFS_MAGIC: case AUTOFS_SUPER_MAGIC: case SELINUX_MAGIC:
        case SMACK_MAGIC: case NSFS_MAGIC: case HUGETLBFS_MAGIC: case USBDEVICE_SUPER_MAGIC:
        case 0x62656570:  // configfs
        case 0x65735543:  // fusectl
        case 0x19800202:  // mqueue
        case 0x67596969:  // rpc_pipefs
            return true;
        default:
            return false;
    }
}

// The kind of file system by its magic number and, where that number is
// not enough, the device of one of its files (`dev()`): devtmpfs, and a
// container's /dev, have tmpfs's (or ramfs's) number.
template <class Device>
bool pseudo(const struct statfs& fs, Device&& dev) {
    auto magic = static_cast<unsigned long>(fs.f_type);
    if (pseudo_magic(magic)) return true;
    if (magic != TMPFS_MAGIC && magic != RAMFS_MAGIC) return false;
    dev_t device;
    if (!dev(device)) return false;
    NodeDevices nodes = node_devices();
    return device == nodes.devtmpfs || device == nodes.dev_mount;
}

}  // namespace detail

// Whether `path` (links followed) lies on one of the kernel's pseudo file
// systems (/proc, /sys, /dev, cgroups, debugfs and their kind): their files
// are views of this machine's state, not data, they mean nothing where a
// call runs, and reading one may never end. False for a path that cannot
// be examined.
inline bool on_pseudo_filesystem(const char* path) {
    struct statfs fs;
    int rc;
    do rc = ::statfs(path, &fs);
    while (rc < 0 && errno == EINTR);
    return rc == 0 && detail::pseudo(fs, [&](dev_t& dev) {
        struct stat st;
        if (::stat(path, &st) < 0) return false;
        dev = st.st_dev;
        return true;
    });
}

// The same for an open file or directory whose device is `dev`.
inline bool on_pseudo_filesystem(int fd, dev_t dev) {
    struct statfs fs;
    int rc;
    do rc = ::fstatfs(fd, &fs);
    while (rc < 0 && errno == EINTR);
    return rc == 0 && detail::pseudo(fs, [&](dev_t& out) {
        out = dev;
        return true;
    });
}

// Whether a walk passes over the directory open as `fd`, of device `dev`:
// a pseudo file system's, asked of the walk's top (`parent_dev` none) and
// of a mount met below it (a device other than its parent's).
inline bool pseudo_mount(int fd, dev_t dev, std::optional<dev_t> parent_dev) {
    return parent_dev != dev && on_pseudo_filesystem(fd, dev);
}

// What a ZIP archive adds for one member beyond its content: the local
// header (30 bytes) and the central directory entry (46), each with the
// member's name.
constexpr std::uint64_t kMemberBytes = 76;

// A directory tree as the packing would take it, measured without reading a
// file: its regular files' sizes, each with its member's share of the
// archive, and how many entries were looked at.
struct TreeSize {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    bool over = false;  // the walk stopped past its limit
};

// Walks `top` (links followed) as the packing does: top down, regular files
// (a link to one with its target's size) counted, links to directories not
// entered, directories that cannot be listed and mounts of pseudo file
// systems passed over. It stops as soon as the bytes pass `limit`, or the
// entries pass as many as an archive of `limit` bytes could list: a tree
// of that many entries is no smaller than the limit, and is not walked to
// its end to learn it. One stat per entry; no file is opened.
inline TreeSize measure_tree(const std::string& top, std::uint64_t limit) {
    TreeSize size;
    const std::uint64_t most_entries = limit / kMemberBytes;
    struct Pending {
        std::string path;
        std::size_t prefix;  // bytes of the member names' directory part
        std::optional<dev_t> parent_dev;  // none for the top
    };
    std::vector<Pending> stack{{top, 0, std::nullopt}};
    while (!stack.empty() && !size.over) {
        Pending dir = std::move(stack.back());
        stack.pop_back();
        int fd;
        do fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) continue;
        struct stat self;
        if (::fstat(fd, &self) < 0 || pseudo_mount(fd, self.st_dev, dir.parent_dev)) {
            ::close(fd);
            continue;
        }
        DIR* stream = ::fdopendir(fd);
        if (!stream) {
            ::close(fd);
            continue;
        }
        std::vector<Pending> subdirs;
        while (const dirent* entry = ::readdir(stream)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (++size.entries > most_entries) {
                size.over = true;
                break;
            }
            std::string path = dir.path.back() == '/' ? dir.path + name : dir.path + '/' + name;
            struct stat st;
            if (::fstatat(::dirfd(stream), entry->d_name, &st, 0) < 0) continue;
            if (S_ISDIR(st.st_mode)) {
                struct stat link;
                bool is_link = entry->d_type == DT_LNK ||
                               (entry->d_type == DT_UNKNOWN &&
                                ::fstatat(::dirfd(stream), entry->d_name, &link,
                                          AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISLNK(link.st_mode));
                if (!is_link)
                    subdirs.push_back({std::move(path), dir.prefix + name.size() + 1,
                                       self.st_dev});
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            size.bytes += static_cast<std::uint64_t>(st.st_size) + kMemberBytes +
                          2 * (dir.prefix + name.size());
            if (size.bytes > limit) {
                size.over = true;
                break;
            }
        }
        ::closedir(stream);
        // Popped in listing order: the first subdirectory is walked first.
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
    return size;
}

}  // namespace ostrel::support

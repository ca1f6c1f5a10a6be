#include "core/regular_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tarnweave {

namespace {

// The kernel's pseudo file systems that show regular files: process and
// machine state (proc, sys, cgroups, BPF, tracing, security modules,
// firmware variables, crash records, binary formats, message queues).
constexpr unsigned long kMqueueMagic = 0x19800202;
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr std::array<unsigned long, 16> kPseudoFsTypes = {
    PROC_SUPER_MAGIC,    SYSFS_MAGIC,        DEBUGFS_MAGIC,  TRACEFS_MAGIC,
    SECURITYFS_MAGIC,    SELINUX_MAGIC,      SMACK_MAGIC,    CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,       EFIVARFS_MAGIC, PSTOREFS_MAGIC,
    BINFMTFS_MAGIC,      DEVPTS_SUPER_MAGIC, kMqueueMagic,   kConfigfsMagic,
};

// Whether the open file lives on a kernel pseudo file system. The device
// file system reports the type of tmpfs, which users rightly keep files on,
// so it is told by its place instead: a file on the file system mounted at
// "/dev" (when that is a mount of its own) is one of its.
bool on_pseudo_fs(int fd, const struct stat& st) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0) {
        const auto type = static_cast<unsigned long>(fs.f_type);
        for (const unsigned long t : kPseudoFsTypes)
            if (type == t) return true;
    }
    struct stat dev {};
    struct stat root {};
    return ::stat("/dev", &dev) == 0 && ::stat("/", &root) == 0 && dev.st_dev != root.st_dev &&
           st.st_dev == dev.st_dev;
}

}  // namespace

bool regular_file_of_pseudo_fs(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && on_pseudo_fs(fd, st);
}

bool regular_file_of_pseudo_fs(const std::string& path) {
    // O_PATH opens nothing for reading: no FIFO waits, no device wakes.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    const bool pseudo = regular_file_of_pseudo_fs(fd);
    ::close(fd);
    return pseudo;
}

Result<int> open_regular_file(const std::string& path, int flags, mode_t mode) {
    // Truncation waits until the file has passed the checks below.
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A FIFO opened for writing without a reader, or a device without
        // its driver.
        if (errno == ENXIO) return error(kNotRegularFile);
        return error(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return error(std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return error(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : kNotRegularFile);
    }
    if (on_pseudo_fs(fd, st)) {
        ::close(fd);
        return error(kPseudoFile);
    }
    if (truncate && ::ftruncate(fd, 0) != 0) {
        const int e = errno;
        ::close(fd);
        return error(std::strerror(e));
    }
    // Reads and writes of a regular file wait for the disk only; the flag
    // was for the open.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened.ok()) return std::move(opened).take_error();
    const int fd = *opened;
    const auto too_large = [&] {
        ::close(fd);
        return error("larger than " + std::to_string(max_bytes) + " bytes");
    };
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    }
    std::string out;
    out.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size > 0 ? st.st_size : 0, max_bytes)));
    // The file may grow while it is read: the ceiling holds for what is read.
    std::array<char, 16384> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return error(std::strerror(e));
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tarnweave

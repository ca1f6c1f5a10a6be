#include "core/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tarnweave {

Result<int> open_regular_file(const std::string& path, int flags, mode_t mode) {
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
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size > 0 ? st.st_size : 0, max_bytes)));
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

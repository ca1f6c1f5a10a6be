#include "src/engine/loop_wake.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnweave::engine {

LoopWake::~LoopWake() {
    if (const int fd = fd_.load(std::memory_order_relaxed); fd >= 0) ::close(fd);
}

Result<int> LoopWake::open() {
    if (const int fd = fd_.load(std::memory_order_relaxed); fd >= 0) return fd;
    // Non-blocking, so that neither a signal nor a clear can ever wait.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return error(std::strerror(errno));
    fd_.store(fd, std::memory_order_release);
    return fd;
}

void LoopWake::signal() const noexcept {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    // Fails only when the counter would overflow, and then the loop has
    // wake-ups pending anyway.
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void LoopWake::clear() const noexcept {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    std::uint64_t pending = 0;
    (void)!::read(fd, &pending, sizeof pending);
}

}  // namespace tarnweave::engine

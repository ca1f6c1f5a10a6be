/*
 * Wakes another thread through an owned duplicate of its eventfd, counting each signal.
 */
#include "src/platform/wake_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnweave::platform {

Result<std::shared_ptr<const WakeSignal>> WakeSignal::of(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return error(std::strerror(errno));
    return std::shared_ptr<const WakeSignal>(new WakeSignal(own));
}

WakeSignal::~WakeSignal() {
    ::close(fd_);
}

void WakeSignal::signal() const noexcept {
    // Counted before the write, so a thread woken by it finds the count already raised.
    count_.fetch_add(1, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

}  // namespace tarnweave::platform

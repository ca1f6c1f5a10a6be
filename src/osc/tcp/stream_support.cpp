#include "src/osc/tcp/stream_support.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tarnweave::oscnet {

std::uint16_t Endpoint::port() const noexcept {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::string os_error(int err) {
    return std::strerror(err);
}

void set_nodelay(int fd) noexcept {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<std::shared_ptr<Waker>> Waker::open(const Endpoint& wake_addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(os_error(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int e = errno;
        ::close(fd);
        return error(os_error(e));
    }
    return std::shared_ptr<Waker>(new Waker(fd, wake_addr));
}

Waker::~Waker() {
    ::close(fd_);
}

void Waker::wake() const noexcept {
    (void)::sendto(fd_, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT, to_.sa(), to_.len);
}

Result<std::pair<int, Endpoint>> listen_tcp_socket(const Endpoint& addr) {
    const int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(os_error(errno));
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    Endpoint local;
    local.len = sizeof local.ss;
    if (::bind(fd, addr.sa(), addr.len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0) {
        const int e = errno;
        ::close(fd);
        return error(os_error(e));
    }
    return std::pair<int, Endpoint>{fd, local};
}

Result<Listening> listen_with_waker(const Endpoint& listen, const Endpoint& wake) {
    auto listener = listen_tcp_socket(listen);
    if (!listener) return std::move(listener).take_error();
    auto [fd, local] = *listener;
    auto waker = Waker::open(wake);
    if (!waker) {
        ::close(fd);
        return std::move(waker).take_error();
    }
    return Listening{fd, local, std::move(waker.value())};
}

Accepted accept_client(int listener, const std::shared_ptr<ClientSlots>& slots, void (*refused)()) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!slots->try_take()) {
            refused();
            ::close(fd);
            continue;
        }
        SlotGuard slot(slots);
        set_nodelay(fd);
        return Accepted{fd, std::move(slot)};
    }
}

}  // namespace tarnweave::oscnet

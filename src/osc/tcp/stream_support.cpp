#include "src/osc/tcp/stream_support.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnweave::oscnet {

std::uint16_t Endpoint::port() const noexcept {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

bool Endpoint::is_loopback() const noexcept {
    if (family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (family() == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_LOOPBACK(&in->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in->sin6_addr) && in->sin6_addr.s6_addr[12] == 127;
    }
    return false;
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

}  // namespace tarnweave::oscnet

/*
 * Socket plumbing for stream servers: opens a listener, hands over accepted connections that hold
 * a slot under a shared ceiling, and winds connections down so that their last replies can still
 * be read. An acceptor listens once, then accepts in a loop; at the ceiling it flags the server
 * loop through the slots record and keeps retrying for a slot. Listening reports failure as a
 * result, while accepting returns only with a connection.
 */
#include "src/osc/tcp/stream_support.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "src/logging/logging.hpp"

namespace tarnweave::oscnet {

std::uint16_t Endpoint::port() const noexcept {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::string os_error(int err) {
    return std::strerror(err);
}

void OutOfMemoryNotice::warn(std::string_view target, std::string_view transport, std::uint64_t id) noexcept {
    std::optional<std::uint64_t> n;
    {
        std::lock_guard lock(m_);  // the limiter is shared by every connection thread
        n = log_.note(logging::RateLimit::Clock::now());
    }
    if (!n) return;
    // Building the line allocates, and a bad_alloc leaving this noexcept function would end the
    // process.
    try {
        std::string line = "dropping " + std::string(transport) + " client " + std::to_string(id) +
                           ": out of memory for the packet it sent";
        // The count includes this drop, so 4 is logged as 3 more.
        if (*n > 1) line += " (" + std::to_string(*n - 1) + " more dropped since the last line)";
        logging::log_warn(target, line);
    } catch (const std::bad_alloc&) {
    }
}

void drain_before_close(int fd, std::chrono::steady_clock::time_point until, bool (*writing)(void*) noexcept,
                        void* context) noexcept {
    using Clock = std::chrono::steady_clock;
    bool shut = false;       // our sending side is shut: every reply is out
    bool heard_end = false;  // the client ended its sending side
    std::uint8_t sink[16384];
    for (;;) {
        // Once the sending side is shut, writing is not called again; a null writing shuts it on
        // the first pass.
        const bool pending = !shut && writing != nullptr && writing(context);
        if (!pending && !shut) {
            (void)::shutdown(fd, SHUT_WR);
            shut = true;
        }
        // What has arrived goes, so that the client's sending is never what
        // stalls; a client that ended its side still gets the replies.
        while (!heard_end) {
            const ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (r > 0) continue;
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (r < 0) return;  // the socket failed: nothing more reaches the client
            heard_end = true;
        }
        if (shut && heard_end) return;
        // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        // A stream at its end stays readable and a socket with buffer space stays writable, so
        // each event is asked for only while it matters; otherwise poll would return at once and
        // the loop would spin.
        pollfd p{fd, static_cast<short>((heard_end ? 0 : POLLIN) | (pending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
    }
}

void give_back_freed_memory() noexcept {
    (void)::malloc_trim(0);
}

void set_nodelay(int fd) noexcept {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<std::pair<int, Endpoint>> listen_tcp_socket(const Endpoint& addr) {
    const int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error(os_error(errno));
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    Endpoint local;
    // getsockname reads this as the space available, then sets it to the address's real length.
    local.len = sizeof local.ss;
    if (::bind(fd, addr.sa(), addr.len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0) {
        // Saved first, since close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return error(os_error(e));
    }
    return std::pair<int, Endpoint>{fd, local};
}

namespace {

// A slot, waiting up to kRoomWait at the ceiling while the server loop is
// asked to make room.
bool take_slot(ClientSlots& slots, const Waker& wake) {
    if (slots.try_take()) return true;
    const auto until = std::chrono::steady_clock::now() + kRoomWait;
    do {
        // Raised before the signal, so that the woken loop finds the request; both are repeated
        // each round, about 10 ms apart, until a slot comes free or the time is up.
        slots.room_wanted.store(true, std::memory_order_release);
        wake.signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (slots.try_take()) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace

Accepted accept_client(int listener, const std::shared_ptr<ClientSlots>& slots, const Waker& wake,
                       void (*refused)()) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a connection aborted before it was accepted, is retried
            // without a pause.
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!take_slot(*slots, wake)) {
            refused();
            ::close(fd);
            continue;
        }
        // try_take has already counted the slot, so the guard only takes over giving it back; the
        // descriptor is a plain int that the caller must close.
        SlotGuard slot(slots);
        set_nodelay(fd);
        return Accepted{fd, std::move(slot)};
    }
}

}  // namespace tarnweave::oscnet

#include "src/osc/tcp/tcp_hub.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "src/logging/logging.hpp"
#include "src/server/thread_name.hpp"

namespace tarnweave::osctcp {

namespace {

using Queue = oscnet::EventQueue<TcpEvent>;

// Reads exactly `n` bytes; false on end of stream or an error.
bool read_exact(int fd, std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, dst, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dst += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Writes every byte of the buffers; an interrupted write is retried, one
// that takes nothing is an error. The errno text on failure.
std::optional<std::string> write_all(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t put = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return oscnet::os_error(errno == EAGAIN ? ETIMEDOUT : errno);
        if (put == 0) return std::string("write accepted no bytes");
        auto left = static_cast<std::size_t>(put);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return std::nullopt;
}

void reader_loop(std::uint64_t id, int fd, std::shared_ptr<Queue> events,
                 std::shared_ptr<oscnet::Waker> waker, std::uint64_t max_frame, oscnet::SlotGuard slot) {
    engine::name_thread(pthread_self(), "tarnweave-tcp-" + std::to_string(id));
    for (;;) {
        std::uint8_t prefix[4];
        if (!read_exact(fd, prefix, 4)) break;
        const std::uint64_t n = static_cast<std::uint64_t>(prefix[0]) << 24 |
                                static_cast<std::uint64_t>(prefix[1]) << 16 |
                                static_cast<std::uint64_t>(prefix[2]) << 8 | prefix[3];
        if (n == 0 || n > max_frame) break;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n), 0);
        if (!read_exact(fd, bytes.data(), bytes.size())) break;
        if (!events->send_waiting(TcpFrame{id, std::move(bytes)})) {
            ::close(fd);  // the hub is gone: no Closed event
            return;
        }
        waker->wake();
    }
    (void)events->send_waiting(TcpClosed{id});
    waker->wake();
    ::close(fd);
    slot.release();
}

void accept_loop(int listener, std::shared_ptr<Queue> events, std::shared_ptr<oscnet::Waker> waker,
                 std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots) {
    engine::name_thread(pthread_self(), "tarnweave-tcp-accept");
    std::uint64_t next_id = 1;
    for (;;) {
        auto [fd, slot] = oscnet::accept_client(listener, slots, [] {
            TW_LOG_WARN(kTcpTarget, "refusing tcp connection: --max-clients ceiling reached");
        });
        timeval tv{10, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int write_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (write_fd < 0) {
            ::close(fd);
            continue;
        }
        const std::uint64_t id = next_id++;
        if (!events->send_waiting(TcpConnected{id, write_fd})) {
            ::close(write_fd);
            ::close(fd);
            ::close(listener);
            return;
        }
        try {
            std::thread(reader_loop, id, fd, events, waker, max_frame, std::move(slot)).detach();
        } catch (const std::system_error&) {
            ::close(fd);  // the slot goes back with the guard left here
        }
    }
}

}  // namespace

Result<std::unique_ptr<TcpHub>> TcpHub::bind(const Endpoint& listen, const Endpoint& wake,
                                             std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots) {
    auto listening = oscnet::listen_with_waker(listen, wake);
    if (!listening) return std::move(listening).take_error();
    auto [fd, local, waker] = std::move(*listening);
    auto events = std::make_shared<Queue>(kEventQueueCapacity);
    try {
        std::thread(accept_loop, fd, events, std::move(waker), max_frame, std::move(slots)).detach();
    } catch (const std::system_error&) {
        ::close(fd);
        return error("failed to spawn the TCP acceptor thread");
    }
    return std::unique_ptr<TcpHub>(new TcpHub(std::move(events), local));
}

TcpHub::~TcpHub() {
    events_->close_receiver();
    for (auto& [id, fd] : writers_) ::close(fd);
}

std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> TcpHub::next_frame() {
    while (auto event = events_->try_recv()) {
        if (auto* c = std::get_if<TcpConnected>(&*event)) {
            auto [it, fresh] = writers_.try_emplace(c->id, c->write_fd);
            if (!fresh) {
                ::close(it->second);
                it->second = c->write_fd;
            }
        } else if (auto* f = std::get_if<TcpFrame>(&*event)) {
            return std::pair{f->id, std::move(f->bytes)};
        } else {
            const std::uint64_t id = std::get<TcpClosed>(*event).id;
            if (auto it = writers_.find(id); it != writers_.end()) {
                ::close(it->second);
                writers_.erase(it);
            }
            closed_.push_back(id);
        }
    }
    return std::nullopt;
}

void TcpHub::reply(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    auto it = writers_.find(id);
    if (it == writers_.end()) return;
    std::optional<std::string> failure;
    if (bytes.size() >= (std::uint64_t{1} << 32)) {
        failure = "OSC frame too large for TCP";
    } else {
        const auto n = static_cast<std::uint32_t>(bytes.size());
        std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        iovec iov[2] = {{prefix, 4}, {const_cast<std::uint8_t*>(bytes.data()), bytes.size()}};
        failure = write_all(it->second, iov, 2);
    }
    if (!failure) return;
    TW_LOG_WARN(kTcpTarget, "dropping tcp client " + std::to_string(id) + ": reply failed: " + *failure);
    ::shutdown(it->second, SHUT_RDWR);
}

std::vector<std::uint64_t> TcpHub::take_closed() {
    return std::exchange(closed_, {});
}

}  // namespace tarnweave::osctcp

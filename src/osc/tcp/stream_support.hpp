// Pieces the two stream transports (TCP here, WebSocket in src/osc/ws) share:
// socket addresses as the kernel takes them, the connection ceiling both
// count against, the bounded event queue from the connection threads to the
// server thread, and the empty datagram that wakes the server loop.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace tarnweave::oscnet {

// An IPv4 or IPv6 address and port in the kernel's form.
struct Endpoint {
    sockaddr_storage ss{};
    socklen_t len = 0;

    [[nodiscard]] const sockaddr* sa() const noexcept { return reinterpret_cast<const sockaddr*>(&ss); }
    [[nodiscard]] int family() const noexcept { return ss.ss_family; }
    [[nodiscard]] std::uint16_t port() const noexcept;
};

// Open TCP and WebSocket connections and their common ceiling. The count is
// changed by the acceptors (take, compare-and-swap) and by the connection
// threads as they end (give back); `max` is fixed when the record is made.
struct ClientSlots {
    std::atomic<std::uint64_t> active{0};
    std::uint64_t max = 64;

    // Takes a slot while fewer than `max` are taken.
    bool try_take() noexcept {
        std::uint64_t n = active.load(std::memory_order_relaxed);
        while (n < max)
            if (active.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }
    void give_back() noexcept { active.fetch_sub(1, std::memory_order_acq_rel); }
};

// One taken slot; given back when the holder ends.
class SlotGuard {
  public:
    SlotGuard() = default;
    explicit SlotGuard(std::shared_ptr<ClientSlots> slots) noexcept : slots_(std::move(slots)) {}
    SlotGuard(SlotGuard&& o) noexcept = default;
    SlotGuard& operator=(SlotGuard&& o) noexcept {
        release();
        slots_ = std::move(o.slots_);
        return *this;
    }
    ~SlotGuard() { release(); }
    void release() noexcept {
        if (slots_) slots_->give_back();
        slots_.reset();
    }

  private:
    std::shared_ptr<ClientSlots> slots_;
};

// A bounded queue with any number of senders and one receiver. Senders wait
// while it is full; once the receiver is gone every send fails at once.
template <typename T>
class EventQueue {
  public:
    explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the receiver has gone (the event is dropped).
    bool send_waiting(T event) {
        std::unique_lock lock(m_);
        room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(event));
        return true;
    }
    // Moves the oldest event into `out`; false when there is none.
    bool try_recv(T& out) {
        std::lock_guard lock(m_);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return true;
    }
    // The receiver leaves: queued events are dropped, waiting senders fail.
    void close_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_);
            closed_ = true;
            dropped.swap(items_);
        }
        room_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable room_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

// The sending side of the wake-up: a UDP socket on 127.0.0.1 (system-chosen
// port) that sends empty datagrams to the server's own UDP address. Shared by
// every thread of a hub; sending is thread-safe.
class Waker {
  public:
    static Result<std::shared_ptr<Waker>> open(const Endpoint& wake_addr);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    // Errors are ignored: a lost wake-up only delays the loop to its time-out.
    void wake() const noexcept;

  private:
    Waker(int fd, const Endpoint& to) : fd_(fd), to_(to) {}
    int fd_;
    Endpoint to_;
};

// A listening TCP socket on `addr` (SO_REUSEADDR, CLOEXEC); its descriptor
// and the address it took (the real port when port 0 was asked).
Result<std::pair<int, Endpoint>> listen_tcp_socket(const Endpoint& addr);

// The system's text for errno `err`.
std::string os_error(int err);

// Sets TCP_NODELAY (errors ignored).
void set_nodelay(int fd) noexcept;

// What a hub opens before its acceptor starts: the listening socket on
// `listen`, the address it took, and the waker towards the server's `wake`
// address. Nothing stays open on failure.
struct Listening {
    int fd;
    Endpoint local;
    std::shared_ptr<Waker> waker;
};
Result<Listening> listen_with_waker(const Endpoint& listen, const Endpoint& wake);

// A connection taken by an acceptor: its descriptor (TCP_NODELAY set) and
// the slot it holds.
struct Accepted {
    int fd;
    SlotGuard slot;
};

// Connection threads run short call chains (a read loop, the WebSocket
// layer's parser) and there may be as many as the client ceiling allows, so
// each gets a small stack instead of the default 8 MiB, which a process with
// its memory locked would pin in full for every idle client.
inline constexpr std::size_t kConnectionStack = 256 * 1024;

// Runs `body` on a detached thread with a stack of `stack` bytes. False when
// the thread cannot be started; `body` is then destroyed unrun (so whatever
// it owns, a slot for one, is released).
template <typename F>
bool spawn_detached(F&& body, std::size_t stack) {
    using Body = std::decay_t<F>;
    auto* owned = new Body(std::forward<F>(body));
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        delete owned;
        return false;
    }
    (void)::pthread_attr_setstacksize(&attr, stack);
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<Body> run(static_cast<Body*>(arg));
            (*run)();
            return nullptr;
        },
        owned);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) delete owned;
    return rc == 0;
}

// Waits for the next connection on `listener` that gets one of `slots`. A
// connection over the ceiling is closed after `refused` ran (the hub's own
// log line). Failed accepts are skipped; one that repeats at once (no
// descriptors left) pauses the acceptor briefly rather than spin it.
Accepted accept_client(int listener, const std::shared_ptr<ClientSlots>& slots, void (*refused)());

}  // namespace tarnweave::oscnet

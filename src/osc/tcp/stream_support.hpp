// Pieces the two stream transports (TCP here, WebSocket in src/osc/ws) share:
// socket addresses as the kernel takes them, the connection ceiling both
// count against, the bounds on the frame bytes both hold for the server and
// on the reply bytes both hold unsent, and the bounded event queue from the
// connection threads to the server thread.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "src/dsp/held_memory.hpp"
#include "src/platform/wake_signal.hpp"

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
// An acceptor that finds the ceiling reached raises `room_wanted` and wakes
// the server loop, which may close an idle connection to make room.
struct ClientSlots {
    std::atomic<std::uint64_t> active{0};
    std::uint64_t max = 64;
    std::atomic<bool> room_wanted{false};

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

// Frames up to this size take no room in QueuedBytes: each connection
// reads at most one at a time and the event queues hold at most their
// capacity of them. A longer frame takes room for its whole length before
// its packet is read, and holds it until the server has taken it.
inline constexpr std::uint64_t kFreeFrameBytes = 65536;

// The bytes of the frames longer than kFreeFrameBytes that connections are
// reading or have read and the server has not taken yet, TCP and WebSocket
// together, and their ceiling. A connection thread takes room before it
// reads such a frame on, waiting while there is none, and reads nothing
// from its socket meanwhile, so TCP flow control holds its client back. A
// frame always fits while nothing is held, so any frame up to the frame
// ceiling gets through as long as the ceiling here is at least that big.
class QueuedBytes {
  public:
    explicit QueuedBytes(std::uint64_t limit) noexcept : limit_(limit) {
        dsp::HeldMemory::set_bound(dsp::Held::frames, limit);
    }

    // Takes room for `n` bytes, waiting at most `wait`; false when there was
    // none in that time.
    bool take_for(std::uint64_t n, std::chrono::milliseconds wait) {
        std::unique_lock lock(m_);
        if (!room_.wait_for(lock, wait, [&] { return held_ == 0 || held_ + n <= limit_; })) return false;
        held_ += n;
        dsp::HeldMemory::add(dsp::Held::frames, n);
        return true;
    }
    void give_back(std::uint64_t n) noexcept {
        {
            std::lock_guard lock(m_);
            held_ -= n;
        }
        dsp::HeldMemory::give_back(dsp::Held::frames, n);
        room_.notify_all();
    }
    [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }
    [[nodiscard]] std::uint64_t held() {
        std::lock_guard lock(m_);
        return held_;
    }

  private:
    std::mutex m_;
    std::condition_variable room_;
    std::uint64_t held_ = 0;
    const std::uint64_t limit_;
};

// The bytes of the replies that TCP and WebSocket connections hold unsent,
// all connections together (a connection's share is what its own bound,
// kReplyCeilings frame ceilings in either hub, counts, plus the reply a
// WebSocket connection is writing), and their ceiling in frame ceilings.
// Each connection adds and gives back its share under the lock that
// already guards its queue, so the total is exact at all times: bytes come
// back when a reply is written out and when the connection is dropped or
// ends with replies still queued. Past the ceiling the server drops the
// connections holding the most until the total is within it again.
//
// Eight ceilings: a connection's own bound is four (and the one reply a
// WebSocket connection is writing), so a lone client that reads large
// replies slowly never meets the total; and one client's many connections
// hold at most twice what one connection may, instead of four ceilings per
// connection of the client ceiling. The order is by bytes held alone: a
// reader with several large replies in flight goes before connections that
// each leave less unread, however long they have left it.
inline constexpr std::uint64_t kUnsentReplyCeilings = 8;

class UnsentReplyBytes {
  public:
    explicit UnsentReplyBytes(std::uint64_t limit) noexcept : limit_(limit) {
        dsp::HeldMemory::set_bound(dsp::Held::replies, limit);
    }

    // The bytes are counted in the ledger of held memory as well.
    void add(std::uint64_t n) noexcept {
        held_.fetch_add(n, std::memory_order_relaxed);
        dsp::HeldMemory::add(dsp::Held::replies, n);
    }
    void give_back(std::uint64_t n) noexcept {
        held_.fetch_sub(n, std::memory_order_relaxed);
        dsp::HeldMemory::give_back(dsp::Held::replies, n);
    }
    [[nodiscard]] std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }
    [[nodiscard]] bool over() const noexcept { return held() > limit_; }

  private:
    std::atomic<std::uint64_t> held_{0};
    const std::uint64_t limit_;
};

// The connection of `connections` (id -> record) holding the most unsent
// reply bytes, and how many, among those `counts` accepts; `unsent` reads a
// record's bytes. None when no such connection holds any.
template <class Map, class Counts, class Unsent>
std::optional<std::pair<std::uint64_t, std::uint64_t>> most_unsent_of(const Map& connections, Counts counts,
                                                                       Unsent unsent) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> most;
    for (const auto& [id, c] : connections) {
        if (!counts(c)) continue;
        const std::uint64_t n = unsent(c);
        if (n > 0 && (!most || n > most->second)) most = std::pair{static_cast<std::uint64_t>(id), n};
    }
    return most;
}

// The slowest a frame holding room may arrive on the whole, in bytes a
// second: each hub gives it its stall time plus the time its length takes
// at this rate, from when it took the room, to be complete, however it
// trickles.
inline constexpr std::uint64_t kFrameMinRate = 1024 * 1024;
// The time `bytes` take at kFrameMinRate.
inline std::chrono::milliseconds min_rate_time(std::uint64_t bytes) noexcept {
    return std::chrono::milliseconds(bytes * 1000 / kFrameMinRate);
}

// The room one frame holds while it is read and queued; given back when the
// frame is dropped, whether the server took it or the queue went away with
// it.
class HeldRoom {
  public:
    HeldRoom() = default;
    HeldRoom(std::shared_ptr<QueuedBytes> budget, std::uint64_t n) noexcept
        : budget_(std::move(budget)), n_(n) {}
    HeldRoom(HeldRoom&& o) noexcept : budget_(std::move(o.budget_)), n_(std::exchange(o.n_, 0)) {}
    HeldRoom& operator=(HeldRoom&& o) noexcept {
        if (this != &o) {
            release();
            budget_ = std::move(o.budget_);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    HeldRoom(const HeldRoom&) = delete;
    HeldRoom& operator=(const HeldRoom&) = delete;
    ~HeldRoom() { release(); }

    [[nodiscard]] bool holds() const noexcept { return budget_ != nullptr; }
    // Gives back what is held beyond `n` bytes.
    void shrink_to(std::uint64_t n) noexcept {
        if (!budget_ || n >= n_) return;
        budget_->give_back(n_ - n);
        n_ = n;
    }

  private:
    void release() noexcept {
        if (budget_) budget_->give_back(n_);
        budget_.reset();
        n_ = 0;
    }
    std::shared_ptr<QueuedBytes> budget_;
    std::uint64_t n_ = 0;
};

// Takes room for `n` bytes in `budget`, running `meanwhile` every few
// milliseconds while it waits (a connection thread writes its pending
// replies there, so that waiting never stalls them); nothing once
// `meanwhile` returns false (the connection is to end).
template <typename F>
std::optional<HeldRoom> take_room(const std::shared_ptr<QueuedBytes>& budget, std::uint64_t n, F&& meanwhile) {
    while (!budget->take_for(n, std::chrono::milliseconds(5)))
        if (!meanwhile()) return std::nullopt;
    return HeldRoom(budget, n);
}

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

// The server loop's wake-up as the connection threads signal it after each
// event they queue: its eventfd, which the loop waits on beside its UDP
// socket, so that stream traffic never lands in the UDP queue.
using Waker = platform::WakeSignal;

// A listening TCP socket on `addr` (SO_REUSEADDR, CLOEXEC); its descriptor
// and the address it took (the real port when port 0 was asked).
Result<std::pair<int, Endpoint>> listen_tcp_socket(const Endpoint& addr);

// The system's text for errno `err`.
std::string os_error(int err);

// Sets TCP_NODELAY (errors ignored).
void set_nodelay(int fd) noexcept;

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

// How long an acceptor waits, at the ceiling, for the server loop to make
// room before it refuses the connection.
inline constexpr std::chrono::seconds kRoomWait{2};

// Waits for the next connection on `listener` that gets one of `slots`. At
// the ceiling the acceptor asks the server loop for room (`wake`) and waits
// up to kRoomWait for a slot; a connection that gets none is closed after
// `refused` ran (the hub's own log line). Failed accepts are skipped; one
// that repeats at once (no descriptors left) pauses the acceptor briefly
// rather than spin it.
Accepted accept_client(int listener, const std::shared_ptr<ClientSlots>& slots, const Waker& wake,
                       void (*refused)());

}  // namespace tarnweave::oscnet

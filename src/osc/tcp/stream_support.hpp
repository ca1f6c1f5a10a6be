// Pieces the two stream transports (TCP here, WebSocket in src/osc/ws) share:
// socket addresses as the kernel takes them, the connection ceiling both
// count against, the bounds on the frame bytes both hold for the server and
// on the reply bytes both hold unsent, and the bounded event queue from the
// connection threads to the server thread.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "src/dsp/held_memory.hpp"
#include "src/logging/rate_limit.hpp"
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
// capacity of them. A longer frame takes room for the bytes its buffer
// holds as they arrive, and holds it until the server has taken it.
inline constexpr std::uint64_t kFreeFrameBytes = 65536;

// The bytes of the frames longer than kFreeFrameBytes that connections are
// reading or have read and the server has not taken yet, TCP and WebSocket
// together, and their ceiling. A frame being read takes room as its buffer
// grows, by the bytes it then holds (a TCP frame's buffer never outgrows
// its announced length, a WebSocket message's never the frame ceiling), so
// a frame that arrives slowly holds only what has arrived. A connection
// thread takes room before its buffer grows, waiting while there is none,
// and reads nothing from its socket meanwhile, so TCP flow control holds its
// client back.
//
// Room is only given when every frame being read can still be completed:
// each frame being read says the most it may come to (its announced length,
// or the frame ceiling when that is unknown), and a take is refused while
// the frames being read could not all be finished one after another within
// the ceiling, the smallest remainder first, each giving its room back once
// the server has taken it. Frames that are complete need nothing more and
// are taken by the server whatever the readers do, so connections waiting
// for room can never hold each other up for good: the frame nearest its end
// always gets its room in time.
class QueuedBytes {
  public:
    explicit QueuedBytes(std::uint64_t limit) noexcept : limit_(limit) {
        dsp::HeldMemory::set_bound(dsp::Held::frames, limit);
    }

    // A new key for a frame being read.
    std::uint64_t begin_reading() noexcept { return next_key_.fetch_add(1, std::memory_order_relaxed); }
    // Takes room for `n` more bytes of the frame `key`, which may come to
    // `most` bytes in all, waiting at most `wait`; false when there was none
    // in that time.
    bool take_for(std::uint64_t key, std::uint64_t most, std::uint64_t n, std::chrono::milliseconds wait) {
        std::unique_lock lock(m_);
        if (!room_.wait_for(lock, wait, [&] { return fits(key, most, n); })) return false;
        held_ += n;
        dsp::HeldMemory::add(dsp::Held::frames, n);
        Reading& r = reading_[key];
        r.held += n;
        r.most = most;
        return true;
    }
    // Gives back `n` bytes of the frame `key`.
    void give_back(std::uint64_t key, std::uint64_t n) noexcept {
        {
            std::lock_guard lock(m_);
            held_ -= n;
            if (auto it = reading_.find(key); it != reading_.end()) it->second.held -= n;
        }
        dsp::HeldMemory::give_back(dsp::Held::frames, n);
        room_.notify_all();
    }
    // The frame `key` is complete (or no longer read): it needs nothing more.
    void end_reading(std::uint64_t key) noexcept {
        {
            std::lock_guard lock(m_);
            reading_.erase(key);
        }
        room_.notify_all();
    }
    [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }
    [[nodiscard]] std::uint64_t held() {
        std::lock_guard lock(m_);
        return held_;
    }

  private:
    struct Reading {
        std::uint64_t held = 0;
        std::uint64_t most = 0;
    };
    // Whether `n` more bytes for `key` fit now, and leave every frame being
    // read able to complete.
    bool fits(std::uint64_t key, std::uint64_t most, std::uint64_t n) const {
        if (held_ + n > limit_) return false;
        std::vector<Reading> frames;
        frames.reserve(reading_.size() + 1);
        std::uint64_t reading = 0;
        bool listed = false;
        for (const auto& [k, r] : reading_) {
            Reading f = r;
            if (k == key) {
                f.held += n;
                f.most = most;
                listed = true;
            }
            frames.push_back(f);
            reading += f.held;
        }
        if (!listed) {
            frames.push_back(Reading{n, most});
            reading += n;
        }
        if (reading > limit_) return false;
        const auto rest = [](const Reading& f) { return f.most > f.held ? f.most - f.held : 0; };
        std::sort(frames.begin(), frames.end(),
                  [&](const Reading& a, const Reading& b) { return rest(a) < rest(b); });
        std::uint64_t free = limit_ - reading;
        for (const Reading& f : frames) {
            if (rest(f) > free) return false;
            free += f.held;
        }
        return true;
    }

    std::mutex m_;
    std::condition_variable room_;
    std::uint64_t held_ = 0;
    std::map<std::uint64_t, Reading> reading_;
    std::atomic<std::uint64_t> next_key_{1};
    const std::uint64_t limit_;
};

// The bytes of the replies that TCP and WebSocket connections hold unsent,
// all connections together (a connection's share is what its own bound,
// kReplyCeilings frame ceilings in either hub, counts, plus what is left of
// the reply a WebSocket connection is writing), and their ceiling in frame
// ceilings. Each connection adds and gives back its share under the lock
// that already guards its queue, so the total is exact at all times: bytes
// come back as a reply is written out and when the connection is dropped or
// ends with replies still queued. Past the ceiling the server drops, one
// after another until the total is within it again, the connections that
// have written nothing of their replies for longest.
//
// Eight ceilings: a connection's own bound is four (and the one reply a
// WebSocket connection is writing), so a lone client that reads large
// replies slowly never meets the total; and one client's many connections
// hold at most twice what one connection may, instead of four ceilings per
// connection of the client ceiling. The order is by progress, not by bytes:
// a reader with several large replies in flight keeps reading them while
// connections that leave theirs unread go first, however little each holds.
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

// What one connection holds unsent and since when it has written none of
// it: the last time a write took some of its reply bytes, or the time its
// replies stopped going out at once, whichever came later.
struct UnsentState {
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point stuck_since{};
};

// A connection to drop for the unsent total: its id, what it holds and
// since when it has made no progress.
struct StuckConnection {
    std::uint64_t id = 0;
    UnsentState state;
};

// Whether `a` goes before `b`: it has made no progress for longer (the one
// holding more at a tie).
inline bool stuck_longer(const UnsentState& a, const UnsentState& b) noexcept {
    if (a.stuck_since != b.stuck_since) return a.stuck_since < b.stuck_since;
    return a.bytes > b.bytes;
}

// The connection of `connections` (id -> record) that has made no progress
// on its unsent replies for longest, among those `counts` accepts and that
// hold any; `state` reads a record's UnsentState. None when no such
// connection holds any.
template <class Map, class Counts, class State>
std::optional<StuckConnection> stuck_longest_of(const Map& connections, Counts counts, State state) {
    std::optional<StuckConnection> first;
    for (const auto& [id, c] : connections) {
        if (!counts(c)) continue;
        const UnsentState s = state(c);
        if (s.bytes > 0 && (!first || stuck_longer(s, first->state)))
            first = StuckConnection{static_cast<std::uint64_t>(id), s};
    }
    return first;
}

// The slowest a frame holding room may arrive on the whole, in bytes a
// second: each hub gives it its stall time plus the time its length takes
// at this rate, from when it took its first room (time it spent waiting for
// room aside), to be complete, however it trickles.
inline constexpr std::uint64_t kFrameMinRate = 1024 * 1024;
// The time `bytes` take at kFrameMinRate.
inline std::chrono::milliseconds min_rate_time(std::uint64_t bytes) noexcept {
    return std::chrono::milliseconds(bytes * 1000 / kFrameMinRate);
}

// The room one frame holds while it is read and queued: taken as its buffer
// grows, given back when the frame is dropped, whether the server took it
// or the queue went away with it.
class HeldRoom {
  public:
    HeldRoom() = default;
    // A frame being read that may come to `most` bytes; it holds nothing yet.
    HeldRoom(std::shared_ptr<QueuedBytes> budget, std::uint64_t most) noexcept
        : budget_(std::move(budget)), key_(budget_->begin_reading()), most_(most), reading_(true) {}
    HeldRoom(HeldRoom&& o) noexcept
        : budget_(std::move(o.budget_)),
          key_(o.key_),
          most_(o.most_),
          n_(std::exchange(o.n_, 0)),
          reading_(std::exchange(o.reading_, false)) {}
    HeldRoom& operator=(HeldRoom&& o) noexcept {
        if (this != &o) {
            release();
            budget_ = std::move(o.budget_);
            key_ = o.key_;
            most_ = o.most_;
            n_ = std::exchange(o.n_, 0);
            reading_ = std::exchange(o.reading_, false);
        }
        return *this;
    }
    HeldRoom(const HeldRoom&) = delete;
    HeldRoom& operator=(const HeldRoom&) = delete;
    ~HeldRoom() { release(); }

    [[nodiscard]] bool holds() const noexcept { return budget_ != nullptr; }
    [[nodiscard]] std::uint64_t bytes() const noexcept { return n_; }
    // Takes room until `n` bytes are held, waiting at most `wait`; false when
    // there was none in that time.
    bool grow_to(std::uint64_t n, std::chrono::milliseconds wait) {
        if (!budget_ || n <= n_) return true;
        if (!budget_->take_for(key_, most_, n - n_, wait)) return false;
        n_ = n;
        return true;
    }
    // Gives back what is held beyond `n` bytes.
    void shrink_to(std::uint64_t n) noexcept {
        if (!budget_ || n >= n_) return;
        budget_->give_back(key_, n_ - n);
        n_ = n;
    }
    // The frame is complete: it keeps its room until it is dropped, and no
    // longer counts among the frames being read.
    void read_done() noexcept {
        if (budget_ && reading_) budget_->end_reading(key_);
        reading_ = false;
    }

  private:
    void release() noexcept {
        if (budget_) {
            budget_->give_back(key_, n_);
            read_done();
        }
        budget_.reset();
        n_ = 0;
    }
    std::shared_ptr<QueuedBytes> budget_;
    std::uint64_t key_ = 0;
    std::uint64_t most_ = 0;
    std::uint64_t n_ = 0;
    bool reading_ = false;
};

// Grows `room` to `n` bytes, running `meanwhile` every few milliseconds
// while it waits (a connection thread writes its pending replies there, so
// that waiting never stalls them); false once `meanwhile` returns false (the
// connection is to end).
template <typename F>
bool grow_room(HeldRoom& room, std::uint64_t n, F&& meanwhile) {
    while (!room.grow_to(n, std::chrono::milliseconds(5)))
        if (!meanwhile()) return false;
    return true;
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

// The work of a connection or acceptor thread: memory running out anywhere
// in `work` ends that work (the connection, the acceptor's current turn)
// and runs `ended` (the connection dropped and its end told), never ending
// the process. `ended` runs at most once; memory running out in it too
// ends it silently.
template <class Work, class Ended>
void contain_thread_work(Work&& work, Ended&& ended) noexcept {
    try {
        work();
        return;
    } catch (const std::bad_alloc&) {
    }
    try {
        ended();
    } catch (const std::bad_alloc&) {
    }
}

// What a connection thread does when memory runs out for what its client
// sent (the frame's buffer, the copy of a message, the event that hands a
// frame on): the client hears the server's "/fail" for a packet that could
// not be taken, made once when the server starts listening so that telling
// it needs no memory, and the log says why the connection was dropped, one
// line a second at most for the connection threads of both transports,
// with a count of those dropped meanwhile.
class OutOfMemoryNotice {
  public:
    // `reply`: the packet the client is told (none when empty).
    explicit OutOfMemoryNotice(std::vector<std::uint8_t> reply = {}) noexcept : reply_(std::move(reply)) {}

    [[nodiscard]] std::span<const std::uint8_t> reply() const noexcept { return reply_; }
    // Logs under `target` that the client `id` of `transport` ("tcp", "ws")
    // was dropped for want of memory, when a line is due; memory running
    // out for the line too leaves it out.
    void warn(std::string_view target, std::string_view transport, std::uint64_t id) noexcept;

  private:
    const std::vector<std::uint8_t> reply_;
    std::mutex m_;
    logging::RateLimit log_;
};

// How long a connection dropped for want of memory goes on writing its last
// reply and reading what its client still sends.
inline constexpr std::chrono::seconds kLastWordWait{2};

// Ends a connection whose client may still be sending (the rest of a frame
// that memory ran out for). Closing a socket with bytes unread resets the
// connection, and the client then loses the replies it has not read yet,
// the one saying why among them. So `writing` is called until it says no
// bytes of the replies wait (it writes what the socket takes without
// waiting), the sending side is then shut (the client reads to the end of
// the replies), and what the client sends meanwhile is read and thrown
// away until it ends its side, the socket fails, or `until` passes.
void drain_before_close(int fd, std::chrono::steady_clock::time_point until,
                        bool (*writing)(void*) noexcept, void* context) noexcept;
// The same with any noexcept callable as `writing`.
template <class Writing>
void drain_before_close(int fd, std::chrono::steady_clock::time_point until, Writing& writing) noexcept {
    drain_before_close(
        fd, until, [](void* context) noexcept { return (*static_cast<Writing*>(context))(); }, &writing);
}

// Gives the pages of freed memory back to the system: a frame buffer that
// memory ran out for may have left its arena grown far beyond what the
// server holds.
void give_back_freed_memory() noexcept;

// Runs `body` on a detached thread with a stack of `stack` bytes. False when
// the thread cannot be started (nor its record made); `body` is then destroyed unrun (so whatever
// it owns, a slot for one, is released).
template <typename F>
bool spawn_detached(F&& body, std::size_t stack) {
    using Body = std::decay_t<F>;
    auto* owned = new (std::nothrow) Body(std::forward<F>(body));
    if (owned == nullptr) return false;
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

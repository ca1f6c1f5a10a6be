#include "src/osc/tcp/tcp_hub.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "src/logging/logging.hpp"
#include "src/osc/tcp/frame_reader.hpp"
#include "src/platform/thread_name.hpp"

namespace tarnweave::osctcp {

class Outbox {
  public:
    enum class Offer { taken, full, failed };
    using Clock = std::chrono::steady_clock;

    Outbox(int fd, int kick_fd, std::uint64_t max_bytes,
           std::shared_ptr<oscnet::UnsentReplyBytes> unsent) noexcept
        : fd_(fd), kick_fd_(kick_fd), max_bytes_(max_bytes), unsent_(std::move(unsent)) {}
    ~Outbox() {
        unsent_->give_back(queued_bytes_);
        ::close(fd_);
        ::close(kick_fd_);
    }
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] int kick_fd() const noexcept { return kick_fd_; }

    // Server thread (and the connection thread, for its client's last
    // reply as it ends). With nothing queued the frame is written at once as
    // far as the socket takes it; whatever is left waits for the connection
    // thread. `failure` holds the error text of a failed write. A dropped
    // connection takes every later reply silently.
    Offer offer(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> bytes,
                std::string& failure) {
        std::lock_guard lock(m_);
        if (dropped_) return Offer::taken;
        if (!queue_.empty()) {
            const std::uint64_t size = prefix.size() + bytes.size();
            if (queue_.size() >= kReplyQueueCapacity || queued_bytes_ + size > max_bytes_) {
                drop_locked();
                return Offer::full;
            }
            queue_.push_back(joined(prefix, bytes, 0));
            queued_bytes_ += size;
            unsent_->add(size);
            return Offer::taken;
        }
        iovec iov[2] = {{const_cast<std::uint8_t*>(prefix.data()), prefix.size()},
                        {const_cast<std::uint8_t*>(bytes.data()), bytes.size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t put;
        do put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (put < 0 && errno == EINTR);
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            failure = oscnet::os_error(errno);
            drop_locked();
            return Offer::failed;
        }
        if (put == 0) {
            failure = "write accepted no bytes";
            drop_locked();
            return Offer::failed;
        }
        const auto sent = static_cast<std::size_t>(std::max<ssize_t>(put, 0));
        if (sent == prefix.size() + bytes.size()) return Offer::taken;
        stuck_since_ = Clock::now();  // replies stop going out at once from here
        queue_.push_back(joined(prefix, bytes, sent));
        queued_bytes_ += queue_.back().size();
        unsent_->add(queue_.back().size());
        const std::uint64_t one = 1;
        (void)!::write(kick_fd_, &one, sizeof one);  // never blocks: the counter cannot fill
        return Offer::taken;
    }

    // Connection thread: there is something to write.
    [[nodiscard]] bool pending() {
        std::lock_guard lock(m_);
        return !queue_.empty();
    }

    // Connection thread, ending its connection: true while replies wait to
    // be written. Once none do, no more are taken (each later one goes
    // silently, as to a dropped connection) and the socket is left as it
    // is for the last reads.
    [[nodiscard]] bool pending_or_done() {
        std::lock_guard lock(m_);
        if (!queue_.empty()) return true;
        dropped_ = true;
        return false;
    }

    // Connection thread: writes what the socket takes without waiting.
    // False (with the error text) when a write fails; the connection is then
    // dropped.
    bool flush(std::string& failure) {
        std::lock_guard lock(m_);
        while (!queue_.empty()) {
            const std::vector<std::uint8_t>& front = queue_.front();
            ssize_t put;
            do
                put = ::send(fd_, front.data() + front_sent_, front.size() - front_sent_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            while (put < 0 && errno == EINTR);
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (put <= 0) {
                failure = put < 0 ? oscnet::os_error(errno) : std::string("write accepted no bytes");
                drop_locked();
                return false;
            }
            front_sent_ += static_cast<std::size_t>(put);
            stuck_since_ = Clock::now();
            if (front_sent_ == front.size()) {
                queued_bytes_ -= front.size();
                unsent_->give_back(front.size());
                queue_.pop_front();
                front_sent_ = 0;
            }
        }
        return true;
    }

    [[nodiscard]] bool dropped() {
        std::lock_guard lock(m_);
        return dropped_;
    }

    // Drops the connection (server or connection thread): nothing more is
    // written, and the shutdown ends the connection thread's reads. False
    // when it was dropped before.
    bool drop() {
        std::lock_guard lock(m_);
        return drop_locked();
    }

    // The bytes of the replies still to be written, and since when none of
    // them has been.
    [[nodiscard]] oscnet::UnsentState unsent() {
        std::lock_guard lock(m_);
        return oscnet::UnsentState{queued_bytes_, stuck_since_};
    }

    // Server thread: the client has ended its sending side and everything
    // it asked for has been answered; the connection ends once its replies
    // are written.
    void finish() {
        std::lock_guard lock(m_);
        finishing_ = true;
        const std::uint64_t one = 1;
        (void)!::write(kick_fd_, &one, sizeof one);
    }
    // Connection thread: `finish` was called and every reply is written.
    [[nodiscard]] bool finished() {
        std::lock_guard lock(m_);
        return finishing_ && queue_.empty();
    }

    // Connection thread: bytes came from the client (of a frame or not).
    void note_heard() noexcept {
        heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // When bytes last came from the client (the epoch before any did).
    [[nodiscard]] Clock::time_point heard() const noexcept {
        return Clock::time_point(Clock::duration(heard_.load(std::memory_order_relaxed)));
    }

  private:
    static std::vector<std::uint8_t> joined(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                            std::size_t skip) {
        std::vector<std::uint8_t> out;
        out.reserve(a.size() + b.size() - skip);
        if (skip < a.size()) {
            out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(skip), a.end());
            out.insert(out.end(), b.begin(), b.end());
        } else {
            out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(skip - a.size()), b.end());
        }
        return out;
    }
    bool drop_locked() {
        if (dropped_) return false;
        dropped_ = true;
        queue_.clear();
        unsent_->give_back(queued_bytes_);
        queued_bytes_ = 0;
        front_sent_ = 0;
        ::shutdown(fd_, SHUT_RDWR);
        return true;
    }

    int fd_;
    int kick_fd_;  // eventfd: the server thread queued the first pending reply
    std::mutex m_;
    const std::uint64_t max_bytes_;  // ceiling on queued_bytes_
    // The total of all connections, which queued_bytes_ is part of.
    const std::shared_ptr<oscnet::UnsentReplyBytes> unsent_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::uint64_t queued_bytes_ = 0;  // bytes of the queued replies, written or not
    std::size_t front_sent_ = 0;      // bytes of the front reply already written
    Clock::time_point stuck_since_{};  // the last write, or when replies began to wait
    bool dropped_ = false;
    bool finishing_ = false;
    std::atomic<Clock::rep> heard_{0};
};

namespace {

using Queue = oscnet::EventQueue<TcpEvent>;

void warn_dropped(std::uint64_t id, const std::string& why) {
    TW_LOG_WARN(kTcpTarget, "dropping tcp client " + std::to_string(id) + ": " + why);
}

// The big-endian length that goes before a reply of `n` bytes.
std::array<std::uint8_t, 4> length_prefix(std::uint32_t n) noexcept {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Memory ran out for what the client `id` sent: it hears the "/fail" after
// the replies already handed to its outbox, within oscnet::kLastWordWait,
// while what it still sends is thrown away (see oscnet::drain_before_close),
// and the log says why it is dropped; replies to its earlier packets that
// come later are not written. Memory running out here as well leaves the
// reply out, never the drop that follows.
void tell_out_of_memory(Outbox& box, oscnet::OutOfMemoryNotice& notice, std::uint64_t id) noexcept {
    try {
        if (const auto reply = notice.reply(); !reply.empty()) {
            const auto prefix = length_prefix(static_cast<std::uint32_t>(reply.size()));
            std::string failure;
            (void)box.offer(prefix, reply, failure);
        }
    } catch (const std::bad_alloc&) {
    }
    notice.warn(kTcpTarget, "tcp", id);
    auto writing = [&box]() noexcept {
        try {
            std::string failure;
            return box.flush(failure) && box.pending_or_done();
        } catch (const std::bad_alloc&) {
            return false;
        }
    };
    oscnet::drain_before_close(box.fd(), std::chrono::steady_clock::now() + oscnet::kLastWordWait, writing);
    oscnet::give_back_freed_memory();
}

struct ReaderArgs {
    std::uint64_t id;
    std::shared_ptr<Outbox> box;
    std::shared_ptr<Queue> events;
    std::shared_ptr<const oscnet::Waker> waker;
    std::shared_ptr<oscnet::QueuedBytes> queued;
    std::shared_ptr<oscnet::OutOfMemoryNotice> starved;
    std::uint64_t max_frame;
};

// Reads frames and writes the replies the outbox could not write at once,
// waiting on the socket and on the outbox's kick. A frame longer than
// kFreeFrameBytes takes room as its buffer grows, by the bytes the buffer
// then holds (shorter ones are bounded by the event queue), and must then
// keep arriving: kFrameStall without a byte of it, or the frame not
// complete kFrameStall plus its length at kFrameMinRate after it took its
// first room (the time it waited for room aside), ends the connection, so
// that a client cannot hold that room by sending nothing or a byte now and
// then.
//
// A client that ends its sending side (a half-close) has its connection
// kept for the replies still to come: the hub hears of the end after the
// frames before it, the server says when everything they asked for has been
// answered, and the connection ends once those replies are written, or
// kEndedWait after the end at the latest. It is still dropped as usual when
// it does not read them.
void reader_loop(const ReaderArgs& a) {
    const std::uint64_t id = a.id;
    const std::shared_ptr<Outbox>& box = a.box;
    engine::name_thread(pthread_self(), "tarnweave-tcp-" + std::to_string(id));
    FrameReader reader(a.max_frame, oscnet::kFreeFrameBytes);
    const auto flush = [&] {
        std::string failure;
        if (!box->flush(failure)) warn_dropped(id, "reply failed: " + failure);
        return !box->dropped();
    };
    using Clock = std::chrono::steady_clock;
    const auto give_up_at = Clock::now() + kFirstFrameWait;
    bool framed = false;  // a complete frame has come
    std::optional<Clock::time_point> ended;  // when the client ended its sending side
    oscnet::HeldRoom room;  // the room of the long frame being read
    std::size_t progress = 0;
    auto stall_at = Clock::now();
    auto due_at = Clock::now();  // the frame holding room must be complete
    const auto wait_until = [](Clock::time_point t) {
        return std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    };
    for (;;) {
        if (reader.progress() != progress) {
            progress = reader.progress();
            stall_at = Clock::now() + kFrameStall;
        }
        std::optional<long> left;  // ms until the connection is given up
        const auto until = [&](Clock::time_point t) { left = std::min(left.value_or(wait_until(t)), wait_until(t)); };
        if (ended)
            until(*ended + kEndedWait);
        else if (!framed)
            until(give_up_at);
        if (room.holds()) until(std::min(stall_at, due_at));
        if (left && *left <= 0) {
            (void)box->drop();  // the client sees the end at once
            break;
        }
        if (ended && box->finished()) {
            (void)box->drop();  // everything written: the stream ends here
            break;
        }
        const int wait_ms = left ? static_cast<int>(*left) : -1;
        const short reading = ended ? 0 : POLLIN;
        pollfd fds[2] = {{box->fd(), static_cast<short>(reading | (box->pending() ? POLLOUT : 0)), 0},
                         {box->kick_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t kicks;
            (void)!::read(box->kick_fd(), &kicks, sizeof kicks);
        }
        if ((fds[0].revents & POLLOUT) || (fds[1].revents & POLLIN)) flush();
        if (box->dropped()) break;
        if (ended) {
            // Only writes are waited for; an error or a hang-up means the
            // client has gone altogether and nothing more reaches it.
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                (void)box->drop();
                break;
            }
            continue;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        FrameReader::Step step;
        while ((step = reader.step(box->fd())) == FrameReader::Step::frame || step == FrameReader::Step::room) {
            box->note_heard();
            if (step == FrameReader::Step::room) {
                if (!room.holds()) {
                    room = oscnet::HeldRoom(a.queued, reader.announced());
                    stall_at = Clock::now() + kFrameStall;
                    due_at = Clock::now() + kFrameStall + oscnet::min_rate_time(reader.announced());
                }
                const auto asked = Clock::now();
                if (!oscnet::grow_room(room, reader.wanted(), flush)) break;
                // Waiting for room is not the client's delay.
                const auto waited = Clock::now() - asked;
                stall_at += waited;
                due_at += waited;
                reader.allow(reader.wanted());
                continue;
            }
            framed = true;
            std::vector<std::uint8_t> bytes = reader.take();
            room.read_done();
            if (!a.events->send_waiting(TcpFrame{id, std::move(bytes), std::exchange(room, {})}))
                return;  // the hub is gone: no Closed
            a.waker->signal();
            flush();
        }
        if (reader.progress() != progress) box->note_heard();
        if (step == FrameReader::Step::ended && !box->dropped()) {
            room = {};  // a frame cut short is dropped
            ended = Clock::now();
            if (!a.events->send_waiting(TcpEnded{id})) return;
            a.waker->signal();
            continue;
        }
        if (step == FrameReader::Step::stop || box->dropped()) break;
    }
    (void)a.events->send_waiting(TcpClosed{id});
    a.waker->signal();
}

void accept_loop(int listener, std::shared_ptr<Queue> events, std::shared_ptr<const oscnet::Waker> waker,
                 std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots,
                 std::shared_ptr<oscnet::QueuedBytes> queued, std::shared_ptr<oscnet::UnsentReplyBytes> unsent,
                 std::shared_ptr<oscnet::OutOfMemoryNotice> starved) {
    engine::name_thread(pthread_self(), "tarnweave-tcp-accept");
    std::uint64_t next_id = 1;
    for (bool gone = false; !gone;) {
        // Memory running out while a connection is taken refuses that
        // connection: its descriptors are closed (or its outbox dropped once
        // made), its slot released, and the acceptor goes on.
        int fd = -1;
        int kick = -1;
        std::shared_ptr<Outbox> box;
        std::uint64_t id = 0;
        oscnet::contain_thread_work(
            [&] {
                auto accepted = oscnet::accept_client(listener, slots, *waker, [] {
                    TW_LOG_WARN(kTcpTarget, "refusing tcp connection: --max-clients ceiling reached");
                });
                fd = accepted.fd;
                kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (kick < 0) {
                    ::close(std::exchange(fd, -1));
                    return;
                }
                box = std::make_shared<Outbox>(fd, kick, kReplyCeilings * max_frame, unsent);
                fd = kick = -1;  // the outbox holds them now
                id = next_id++;
                if (!events->send_waiting(TcpConnected{id, box})) {
                    ::close(listener);
                    gone = true;
                    return;
                }
                const bool started = oscnet::spawn_detached(
                    [args = ReaderArgs{id, box, events, waker, queued, starved, max_frame},
                     slot = std::move(accepted.slot)]() mutable {
                        // Memory running out in the connection ends it the
                        // usual way once the client has heard why: dropped,
                        // and the hub told.
                        oscnet::contain_thread_work([&] { reader_loop(args); },
                                                    [&] {
                                                        tell_out_of_memory(*args.box, *args.starved, args.id);
                                                        (void)args.box->drop();
                                                        (void)args.events->send_waiting(TcpClosed{args.id});
                                                        args.waker->signal();
                                                    });
                        args.box.reset();
                        slot.release();
                    },
                    oscnet::kConnectionStack);
                if (!started) {
                    // The hub knows the connection already: let it go the usual way.
                    (void)box->drop();
                    (void)events->send_waiting(TcpClosed{id});
                    waker->signal();
                }
            },
            [&] {
                if (fd >= 0) ::close(fd);
                if (kick >= 0) ::close(kick);
                if (box) {
                    (void)box->drop();
                    if (id != 0) {
                        (void)events->send_waiting(TcpClosed{id});
                        waker->signal();
                    }
                }
            });
    }
}

}  // namespace

Result<std::unique_ptr<TcpHub>> TcpHub::bind(const Endpoint& listen,
                                             std::shared_ptr<const oscnet::Waker> wake,
                                             std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots,
                                             std::shared_ptr<oscnet::QueuedBytes> queued,
                                             std::shared_ptr<oscnet::UnsentReplyBytes> unsent,
                                             std::shared_ptr<oscnet::OutOfMemoryNotice> starved) {
    auto listening = oscnet::listen_tcp_socket(listen);
    if (!listening) return std::move(listening).take_error();
    auto [fd, local] = *listening;
    auto events = std::make_shared<Queue>(kEventQueueCapacity);
    if (!starved) starved = std::make_shared<oscnet::OutOfMemoryNotice>();
    try {
        std::thread(accept_loop, fd, events, std::move(wake), max_frame, std::move(slots), std::move(queued),
                    std::move(unsent), std::move(starved))
            .detach();
    } catch (const std::system_error&) {
        ::close(fd);
        return error("failed to spawn the TCP acceptor thread");
    }
    return std::unique_ptr<TcpHub>(new TcpHub(std::move(events), local));
}

TcpHub::~TcpHub() {
    events_->close_receiver();
}

std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> TcpHub::next_frame() {
    TcpEvent event;
    while (events_->try_recv(event)) {
        if (auto* c = std::get_if<TcpConnected>(&event)) {
            writers_[c->id] = Writer{std::move(c->outbox), Clock::now()};
        } else if (auto* e = std::get_if<TcpEnded>(&event)) {
            auto it = writers_.find(e->id);
            if (it != writers_.end() && !it->second.closing) ended_.push_back(e->id);
        } else if (auto* f = std::get_if<TcpFrame>(&event)) {
            auto it = writers_.find(f->id);
            if (it != writers_.end()) {
                // What a connection sent before it was shut down is not
                // handled: its replies would go nowhere.
                if (it->second.closing) continue;
                it->second.heard = Clock::now();
            }
            return std::pair{f->id, std::move(f->bytes)};
        } else {
            const std::uint64_t id = std::get<TcpClosed>(event).id;
            writers_.erase(id);
            closed_.push_back(id);
        }
    }
    return std::nullopt;
}

void TcpHub::reply(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    auto it = writers_.find(id);
    if (it == writers_.end()) return;
    Outbox& box = *it->second.outbox;
    if (bytes.size() >= (std::uint64_t{1} << 32)) {
        if (box.drop()) warn_dropped(id, "reply failed: OSC frame too large for TCP");
        return;
    }
    const auto prefix = length_prefix(static_cast<std::uint32_t>(bytes.size()));
    std::string failure;
    switch (box.offer(prefix, bytes, failure)) {
        case Outbox::Offer::taken:
            return;
        case Outbox::Offer::full:
            it->second.closing = true;
            warn_slow(id);
            return;
        case Outbox::Offer::failed:
            it->second.closing = true;
            warn_dropped(id, "reply failed: " + failure);
            return;
    }
}

void TcpHub::warn_slow(std::uint64_t id) {
    if (auto n = slow_log_.note(logging::RateLimit::Clock::now())) {
        std::string why = "not draining its replies";
        if (*n > 1) why += " (" + std::to_string(*n - 1) + " more dropped since the last line)";
        warn_dropped(id, why);
    }
}

std::optional<oscnet::StuckConnection> TcpHub::stuck_longest() const {
    return oscnet::stuck_longest_of(
        writers_, [](const auto& w) { return !w.closing; }, [](const auto& w) { return w.outbox->unsent(); });
}

std::vector<std::uint64_t> TcpHub::take_ended() {
    return std::exchange(ended_, {});
}

void TcpHub::finish(std::uint64_t id) {
    auto it = writers_.find(id);
    if (it == writers_.end() || it->second.closing) return;
    it->second.outbox->finish();
}

bool TcpHub::takes_replies(std::uint64_t id) const {
    const auto it = writers_.find(id);
    return it != writers_.end() && !it->second.closing && !it->second.outbox->dropped();
}

void TcpHub::drop_slow(std::uint64_t id) {
    auto it = writers_.find(id);
    if (it == writers_.end() || it->second.closing) return;
    it->second.closing = true;
    if (it->second.outbox->drop()) warn_slow(id);
}

std::vector<std::uint64_t> TcpHub::take_closed() {
    return std::exchange(closed_, {});
}

std::vector<std::pair<std::uint64_t, TcpHub::Clock::time_point>> TcpHub::heard() const {
    std::vector<std::pair<std::uint64_t, Clock::time_point>> out;
    out.reserve(writers_.size());
    for (const auto& [id, w] : writers_)
        if (!w.closing && !w.outbox->dropped()) out.emplace_back(id, std::max(w.heard, w.outbox->heard()));
    return out;
}

std::size_t TcpHub::closing() const {
    std::size_t n = 0;
    for (const auto& [id, w] : writers_) n += w.closing || w.outbox->dropped() ? 1 : 0;
    return n;
}

void TcpHub::close(std::uint64_t id) {
    auto it = writers_.find(id);
    if (it == writers_.end()) return;
    it->second.closing = true;
    (void)it->second.outbox->drop();
}

}  // namespace tarnweave::osctcp

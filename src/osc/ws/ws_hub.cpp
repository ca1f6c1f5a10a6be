// The hub's header brings <utility> in before the Asio headers: with GCC 12
// in C++20 they need std::exchange declared first.
#include "src/osc/ws/ws_hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "src/logging/logging.hpp"
#include "src/platform/thread_name.hpp"

namespace tarnweave::oscws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

class ReplyQueue {
  public:
    enum class Offer { queued, full, closed };
    using Clock = std::chrono::steady_clock;

    ReplyQueue(std::uint64_t max_bytes, std::shared_ptr<oscnet::UnsentReplyBytes> unsent) noexcept
        : max_bytes_(max_bytes), unsent_(std::move(unsent)) {}
    ~ReplyQueue() { unsent_->give_back(bytes_ + writing_); }
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;

    Offer offer(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(m_);
        if (receiver_closed_) return Offer::closed;
        if (items_.size() >= kReplyQueueCapacity || bytes_ + bytes.size() > max_bytes_) return Offer::full;
        if (bytes_ + writing_ == 0) stuck_since_ = Clock::now();  // nothing was waiting before
        bytes_ += bytes.size();
        unsent_->add(bytes.size());
        items_.push_back(std::move(bytes));
        if (!kicked_ && notify_) {
            kicked_ = true;
            notify_();  // posts to the connection's io_context: never blocks
        }
        return Offer::queued;
    }
    // The next reply to write; its bytes count in the total until they are
    // written.
    std::optional<std::vector<std::uint8_t>> take() {
        std::lock_guard lock(m_);
        if (items_.empty()) {
            kicked_ = false;
            return std::nullopt;
        }
        auto bytes = std::move(items_.front());
        items_.pop_front();
        bytes_ -= bytes.size();
        writing_ += bytes.size();
        return bytes;
    }
    // `n` bytes of the reply taken last have been written.
    void wrote(std::uint64_t n) {
        std::lock_guard lock(m_);
        n = std::min(n, writing_);
        writing_ -= n;
        unsent_->give_back(n);
        stuck_since_ = Clock::now();
    }
    // The reply taken last has been written (or its write failed).
    void written() {
        std::lock_guard lock(m_);
        unsent_->give_back(std::exchange(writing_, 0));
    }
    // The bytes queued and being written, and since when none has been.
    [[nodiscard]] oscnet::UnsentState unsent() {
        std::lock_guard lock(m_);
        return oscnet::UnsentState{bytes_ + writing_, stuck_since_};
    }
    void set_notify(std::function<void()> notify) {
        std::lock_guard lock(m_);
        notify_ = std::move(notify);
    }
    // The connection thread ends, or the hub drops the connection: later
    // offers fail, the queued replies go and give their bytes back at once,
    // the notifier is gone.
    void close_receiver() {
        std::lock_guard lock(m_);
        receiver_closed_ = true;
        notify_ = nullptr;
        items_.clear();
        unsent_->give_back(bytes_ + writing_);
        bytes_ = 0;
        writing_ = 0;
    }

    // Connection thread: bytes came from the client.
    void note_heard() noexcept {
        heard_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // When bytes last came from the client (the epoch before any did).
    [[nodiscard]] Clock::time_point heard() const noexcept {
        return Clock::time_point(Clock::duration(heard_.load(std::memory_order_relaxed)));
    }

  private:
    std::mutex m_;
    const std::uint64_t max_bytes_;
    std::deque<std::vector<std::uint8_t>> items_;
    std::uint64_t bytes_ = 0;    // of the queued replies
    std::uint64_t writing_ = 0;  // left to write of the reply being written
    Clock::time_point stuck_since_{};  // the last piece written, or when replies began to wait
    // The total of all connections, which bytes_ and writing_ are part of.
    const std::shared_ptr<oscnet::UnsentReplyBytes> unsent_;
    std::function<void()> notify_;
    bool kicked_ = false;
    bool receiver_closed_ = false;
    std::atomic<Clock::rep> heard_{0};
};

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port" (brackets taken
// off); nullopt for anything else.
std::optional<std::string> host_of_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        rest = authority.substr(colon);
    }
    if (host.empty()) return std::nullopt;
    if (!rest.empty()) {
        if (rest.size() < 2 || rest.front() != ':') return std::nullopt;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9') return std::nullopt;
    }
    return std::string(host);
}

// The host of an origin as browsers write it: scheme "://" host [":" port].
std::optional<std::string> host_of_origin(std::string_view origin) {
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    return host_of_authority(origin.substr(scheme + 3));
}

// An IPv4 or IPv6 literal as 16 bytes (IPv4 in its IPv6-mapped form).
std::optional<in6_addr> address_of(const std::string& host) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) == 1) return a;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    std::memcpy(&a.s6_addr[12], &v4, 4);
    return a;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    const auto a = address_of(host);
    if (!a) return false;
    return IN6_IS_ADDR_LOOPBACK(&*a) || (IN6_IS_ADDR_V4MAPPED(&*a) && a->s6_addr[12] == 127);
}

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin, std::string_view host) {
    if (!origin) return true;
    const auto page = host_of_origin(lowered(*origin));
    if (!page) return false;
    if (is_loopback_host(*page)) return true;
    const auto page_addr = address_of(*page);
    const auto target = host_of_authority(lowered(host));
    if (!page_addr || !target) return false;
    const auto target_addr = address_of(*target);
    return target_addr && std::memcmp(&*page_addr, &*target_addr, sizeof(in6_addr)) == 0;
}

namespace {

using Queue = oscnet::EventQueue<WsEvent>;
constexpr auto kReadWait = std::chrono::milliseconds(5);
// The most one read takes off a message at a time.
constexpr std::size_t kReadPiece = 65536;
// A reply is written in frames of at most this size, each reported as
// progress when it is out.
constexpr std::size_t kWritePiece = 65536;

struct ConnArgs {
    std::uint64_t id;
    int fd;
    bool v6;
    std::shared_ptr<Queue> events;
    std::shared_ptr<const oscnet::Waker> waker;
    std::shared_ptr<oscnet::QueuedBytes> queued;
    std::shared_ptr<oscnet::UnsentReplyBytes> unsent;
    std::shared_ptr<oscnet::OutOfMemoryNotice> starved;
    std::uint64_t max_frame;
};

// What a connection's read buffer may keep between messages: one large
// message must not leave its whole size behind for the connection's life.
constexpr std::size_t kKeptReadBuffer = 65536;

// The upgrade, on the connection's io_context and within kUpgradeWait;
// false when the connection is to end: a failed handshake or one too slow
// ends silently, a refused Origin with 403.
bool handshake(asio::io_context& ioc, websocket::stream<tcp::socket>& ws, const ConnArgs& a) {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    http::response<http::string_body> refusal;
    bool finished = false;
    bool upgraded = false;
    http::async_read(ws.next_layer(), buf, parser, [&](beast::error_code ec, std::size_t) {
        const auto& req = parser.get();
        if (ec || !websocket::is_upgrade(req)) {
            finished = true;
            return;
        }
        std::optional<std::string_view> origin;
        if (const auto o = req.find(http::field::origin); o != req.end())
            origin = std::string_view(o->value().data(), o->value().size());
        std::string_view host;
        if (const auto h = req.find(http::field::host); h != req.end())
            host = std::string_view(h->value().data(), h->value().size());
        // Two Origin headers name no single page.
        if (req.count(http::field::origin) > 1 || !origin_allowed(origin, host)) {
            refusal = http::response<http::string_body>{http::status::forbidden, req.version()};
            refusal.set(http::field::content_type, "text/plain");
            refusal.keep_alive(false);
            refusal.body() = "origin not allowed\n";
            refusal.prepare_payload();
            http::async_write(ws.next_layer(), refusal,
                              [&](beast::error_code, std::size_t) { finished = true; });
            return;
        }
        ws.read_message_max(a.max_frame);
        ws.async_accept(req, [&](beast::error_code aec) {
            upgraded = !aec;
            finished = true;
        });
    });
    ioc.run_for(kUpgradeWait);
    if (finished) return upgraded;
    // Too slow: closing the socket cancels what is still pending, whose
    // handlers run before the request and the buffers here go.
    beast::error_code ec;
    ws.next_layer().close(ec);
    ioc.restart();
    ioc.run();
    return false;
}

// One connection: handshake, then reads and reply writes on the thread's
// own io_context until the client goes, the socket fails or is shut down.
void conn_loop(const ConnArgs& a) {
    engine::name_thread(pthread_self(), "tarnweave-ws-" + std::to_string(a.id));
    asio::io_context ioc;
    beast::error_code ec;
    tcp::socket sock(ioc);
    sock.assign(a.v6 ? tcp::v6() : tcp::v4(), a.fd, ec);
    if (ec) {
        ::close(a.fd);
        return;
    }
    websocket::stream<tcp::socket> ws(std::move(sock));
    if (!handshake(ioc, ws, a)) return;  // the socket closes with the stream
    ioc.restart();
    const int second = ::fcntl(ws.next_layer().native_handle(), F_DUPFD_CLOEXEC, 0);
    if (second < 0) return;

    auto replies = std::make_shared<ReplyQueue>(kReplyCeilings * a.max_frame, a.unsent);
    bool done = false;
    bool writing = false;
    std::vector<std::uint8_t> out;
    std::size_t out_at = 0;  // bytes of `out` written
    beast::flat_buffer in;
    std::function<void()> pump_writes;
    // Writes `out` from `out_at` on, one frame of at most kWritePiece at a
    // time (the last one ends the message).
    std::function<void()> write_piece = [&] {
        const std::size_t n = std::min(kWritePiece, out.size() - out_at);
        const bool last = out_at + n == out.size();
        ws.async_write_some(last, asio::buffer(out.data() + out_at, n), [&, n](beast::error_code wec, std::size_t) {
            if (!wec) {
                out_at += n;
                replies->wrote(n);
                if (out_at < out.size()) {
                    write_piece();
                    return;
                }
            }
            writing = false;
            replies->written();
            std::vector<std::uint8_t>().swap(out);  // a large reply is not kept till the next
            if (wec) {
                done = true;
                return;
            }
            pump_writes();
        });
    };
    pump_writes = [&] {
        if (writing || done) return;
        auto next = replies->take();
        if (!next) return;
        writing = true;
        out = std::move(*next);
        out_at = 0;
        write_piece();
    };
    replies->set_notify([&ioc, &pump_writes] { asio::post(ioc, [&pump_writes] { pump_writes(); }); });
    if (!a.events->send_waiting(WsConnected{a.id, replies, second})) {
        replies->close_receiver();
        ::close(second);
        return;
    }
    ws.binary(true);

    // Reading: a message is read in pieces. Text is dropped as it comes. A
    // binary message is read into a buffer of kFreeFrameBytes without room
    // (shorter messages are bounded by the event queue); once it is longer,
    // the buffer takes room for all it holds before it grows, and grows
    // (doubling, at most to the frame ceiling) only as the message arrives,
    // so a message holds room by what has come of it. While the room is
    // missing nothing is read, and the loop below goes on writing replies
    // as it waits.
    using Clock = std::chrono::steady_clock;
    bool hub_gone = false;
    oscnet::HeldRoom room;
    std::uint64_t need = 0;        // the buffer size to take room for before reading on
    auto need_since = Clock::now();
    auto heard = Clock::now();     // the last piece of a message that holds room
    auto due_at = Clock::now();    // when the message holding room must be complete
    in.max_size(static_cast<std::size_t>(a.max_frame));
    in.reserve(oscnet::kFreeFrameBytes);
    const auto drop_read_buffer = [&] {
        in.consume(in.size());
        if (in.capacity() > kKeptReadBuffer) {
            in.shrink_to_fit();
            in.reserve(oscnet::kFreeFrameBytes);
        }
    };
    std::function<void()> start_read;
    const auto read_piece = [&](std::size_t piece) {
        ws.async_read_some(in, piece, [&](beast::error_code rec, std::size_t) {
            if (done) return;
            if (rec) {  // close message, end of stream, protocol error, too large
                done = true;
                return;
            }
            replies->note_heard();
            if (!ws.got_binary()) {
                drop_read_buffer();  // text is ignored
                start_read();
                return;
            }
            if (room.holds()) heard = Clock::now();
            if (ws.is_message_done()) {
                const auto data = in.data();
                std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                                static_cast<const std::uint8_t*>(data.data()) + data.size());
                drop_read_buffer();
                room.shrink_to(bytes.size());
                room.read_done();
                if (!a.events->send_waiting(WsFrame{a.id, std::move(bytes), std::exchange(room, {})})) {
                    hub_gone = true;
                    done = true;
                    return;
                }
                a.waker->signal();
            }
            start_read();
        });
    };
    start_read = [&] {
        const std::size_t size = in.size();
        const auto free_bytes = static_cast<std::size_t>(oscnet::kFreeFrameBytes);
        if (!room.holds() && size < free_bytes) {
            read_piece(std::min(kReadPiece, free_bytes - size));
            return;
        }
        if (!room.holds()) {
            room = oscnet::HeldRoom(a.queued, a.max_frame);
            heard = Clock::now();
            due_at = Clock::now() + kFrameStall + oscnet::min_rate_time(a.max_frame);
        }
        const auto ceiling = static_cast<std::size_t>(a.max_frame);
        const std::size_t piece = std::max<std::size_t>(1, std::min(kReadPiece, ceiling - std::min(size, ceiling)));
        std::size_t capacity = in.capacity();
        if (capacity - size < piece) capacity = std::min(ceiling, std::max(2 * size, size + piece));
        if (capacity > room.bytes()) {
            need = capacity;  // the loop takes the room, then reads on
            need_since = Clock::now();
            return;
        }
        read_piece(piece);
    };
    try {
        start_read();
        while (!done) {
            if (need != 0 && room.grow_to(need, kReadWait)) {
                // Waiting for room is not the client's delay.
                const auto waited = Clock::now() - need_since;
                heard += waited;
                due_at += waited;
                // Exactly this size (the buffer grows to at least twice what it
                // holds, or by the piece, capped at the frame ceiling).
                in.reserve(static_cast<std::size_t>(std::exchange(need, 0)));
                start_read();
            }
            ioc.run_for(kReadWait);
            if (ioc.stopped()) ioc.restart();
            pump_writes();
            // A message holding room that stops arriving, or is not complete by
            // its deadline, ends the connection.
            if (room.holds() && need == 0 && (Clock::now() - heard > kFrameStall || Clock::now() > due_at))
                done = true;
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out for what the client sent (the buffer growing, the
        // message's copy, the event that hands it on): the connection ends
        // once the client has heard why, after the replies already queued
        // for it, within oscnet::kLastWordWait. What the message held goes
        // first (emptied, the buffer is freed without asking for memory).
        room = {};
        in.consume(in.size());
        in.shrink_to_fit();
        try {
            if (const auto reply = a.starved->reply(); !reply.empty())
                (void)replies->offer(std::vector<std::uint8_t>(reply.begin(), reply.end()));
        } catch (const std::bad_alloc&) {
        }
        a.starved->warn(kWsTarget, "ws", a.id);
        // The replies go out as the socket takes them while what the client
        // still sends is thrown away (see oscnet::drain_before_close), so
        // that a client still sending is never what holds them up.
        auto write_on = [&]() noexcept {
            try {
                ioc.poll();
                if (ioc.stopped()) ioc.restart();
                pump_writes();
                return !done && (writing || replies->unsent().bytes > 0);
            } catch (const std::bad_alloc&) {
                return false;
            }
        };
        oscnet::drain_before_close(ws.next_layer().native_handle(), Clock::now() + oscnet::kLastWordWait, write_on);
        oscnet::give_back_freed_memory();
    }
    replies->close_receiver();
    ws.next_layer().close(ec);
    // Let the cancelled operations finish before the stream goes.
    ioc.restart();
    ioc.poll();
    if (!hub_gone) {
        (void)a.events->send_waiting(WsClosed{a.id});
        a.waker->signal();
    }
}

void accept_loop(int listener, bool v6, std::shared_ptr<Queue> events,
                 std::shared_ptr<const oscnet::Waker> waker, std::uint64_t max_frame,
                 std::shared_ptr<ClientSlots> slots, std::shared_ptr<oscnet::QueuedBytes> queued,
                 std::shared_ptr<oscnet::UnsentReplyBytes> unsent,
                 std::shared_ptr<oscnet::OutOfMemoryNotice> starved) {
    engine::name_thread(pthread_self(), "tarnweave-ws-accept");
    std::uint64_t next_id = 1;
    for (;;) {
        // Memory running out while a connection is taken refuses that
        // connection (its descriptor closed, its slot released); memory
        // running out in the connection ends it, and the hub is told.
        int fd = -1;
        oscnet::contain_thread_work(
            [&] {
                auto accepted = oscnet::accept_client(listener, slots, *waker, [] {
                    TW_LOG_WARN(kWsTarget, "refusing ws connection: --max-clients ceiling reached");
                });
                fd = accepted.fd;
                const bool started = oscnet::spawn_detached(
                    [args = ConnArgs{next_id++, fd, v6, events, waker, queued, unsent, starved, max_frame},
                     slot = std::move(accepted.slot)]() mutable {
                        oscnet::contain_thread_work([&] { conn_loop(args); },
                                                    [&] {
                                                        (void)args.events->send_waiting(WsClosed{args.id});
                                                        args.waker->signal();
                                                    });
                        slot.release();
                    },
                    oscnet::kConnectionStack);
                if (started) fd = -1;
            },
            [&] {});
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace

Result<std::unique_ptr<WsHub>> WsHub::bind(const Endpoint& listen, std::shared_ptr<const oscnet::Waker> wake,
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
        std::thread(accept_loop, fd, listen.family() == AF_INET6, events, std::move(wake), max_frame,
                    std::move(slots), std::move(queued), std::move(unsent), std::move(starved))
            .detach();
    } catch (const std::system_error&) {
        ::close(fd);
        return error("failed to spawn the WebSocket acceptor thread");
    }
    return std::unique_ptr<WsHub>(new WsHub(std::move(events), local));
}

WsHub::~WsHub() {
    events_->close_receiver();
    for (auto& [id, c] : connections_) ::close(c.socket_fd);
}

std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> WsHub::next_frame() {
    WsEvent event;
    while (events_->try_recv(event)) {
        if (auto* c = std::get_if<WsConnected>(&event)) {
            auto [it, fresh] = connections_.try_emplace(c->id, Connection{c->replies, c->socket_fd, Clock::now()});
            if (!fresh) {
                ::close(it->second.socket_fd);
                it->second = Connection{c->replies, c->socket_fd, Clock::now()};
            }
        } else if (auto* f = std::get_if<WsFrame>(&event)) {
            auto it = connections_.find(f->id);
            if (it != connections_.end()) {
                // What a connection sent before it was shut down is not
                // handled: its replies would go nowhere.
                if (it->second.dropped) continue;
                it->second.heard = Clock::now();
            }
            return std::pair{f->id, std::move(f->bytes)};
        } else {
            const std::uint64_t id = std::get<WsClosed>(event).id;
            if (auto it = connections_.find(id); it != connections_.end()) {
                ::close(it->second.socket_fd);
                connections_.erase(it);
            }
            closed_.push_back(id);
        }
    }
    return std::nullopt;
}

void WsHub::reply(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.dropped) return;
    switch (it->second.replies->offer(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {
        case ReplyQueue::Offer::queued:
            return;
        case ReplyQueue::Offer::full:
            drop_slow(id);
            return;
        case ReplyQueue::Offer::closed:
            // Its thread has ended and its end is still queued behind the
            // frames being answered: every later reply would meet the same.
            TW_LOG_WARN(kWsTarget, "ws client " + std::to_string(id) + " reply channel closed before send");
            it->second.dropped = true;
            return;
    }
}

std::optional<oscnet::StuckConnection> WsHub::stuck_longest() const {
    return oscnet::stuck_longest_of(
        connections_, [](const auto& c) { return !c.dropped; }, [](const auto& c) { return c.replies->unsent(); });
}

bool WsHub::takes_replies(std::uint64_t id) const {
    const auto it = connections_.find(id);
    return it != connections_.end() && !it->second.dropped;
}

void WsHub::drop_slow(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.dropped) return;
    if (auto n = slow_log_.note(logging::RateLimit::Clock::now())) {
        std::string line = "dropping ws client " + std::to_string(id) + ": not draining its replies";
        if (*n > 1) line += " (" + std::to_string(*n - 1) + " more dropped since the last line)";
        TW_LOG_WARN(kWsTarget, line);
    }
    ::shutdown(it->second.socket_fd, SHUT_RDWR);
    it->second.replies->close_receiver();
    it->second.dropped = true;
}

std::vector<std::uint64_t> WsHub::take_closed() {
    return std::exchange(closed_, {});
}

std::vector<std::pair<std::uint64_t, WsHub::Clock::time_point>> WsHub::heard() const {
    std::vector<std::pair<std::uint64_t, Clock::time_point>> out;
    out.reserve(connections_.size());
    for (const auto& [id, c] : connections_)
        if (!c.dropped) out.emplace_back(id, std::max(c.heard, c.replies->heard()));
    return out;
}

std::size_t WsHub::closing() const {
    std::size_t n = 0;
    for (const auto& [id, c] : connections_) n += c.dropped ? 1 : 0;
    return n;
}

void WsHub::close(std::uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.dropped) return;
    ::shutdown(it->second.socket_fd, SHUT_RDWR);
    it->second.replies->close_receiver();
    it->second.dropped = true;
}

}  // namespace tarnweave::oscws

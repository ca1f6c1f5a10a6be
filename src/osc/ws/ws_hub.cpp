// The hub's header brings <utility> in before the Asio headers: with GCC 12
// in C++20 they need std::exchange declared first.
#include "src/osc/ws/ws_hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "src/logging/logging.hpp"
#include "src/server/thread_name.hpp"

namespace tarnweave::oscws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

class ReplyQueue {
  public:
    enum class Offer { queued, full, closed };

    Offer offer(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(m_);
        if (receiver_closed_) return Offer::closed;
        if (items_.size() >= kReplyQueueCapacity) return Offer::full;
        items_.push_back(std::move(bytes));
        if (!kicked_ && notify_) {
            kicked_ = true;
            notify_();  // posts to the connection's io_context: never blocks
        }
        return Offer::queued;
    }
    std::optional<std::vector<std::uint8_t>> take() {
        std::lock_guard lock(m_);
        if (items_.empty()) {
            kicked_ = false;
            return std::nullopt;
        }
        auto bytes = std::move(items_.front());
        items_.pop_front();
        return bytes;
    }
    void set_notify(std::function<void()> notify) {
        std::lock_guard lock(m_);
        notify_ = std::move(notify);
    }
    // The connection thread ends: later offers fail, the notifier is gone.
    void close_receiver() {
        std::lock_guard lock(m_);
        receiver_closed_ = true;
        notify_ = nullptr;
        items_.clear();
    }

  private:
    std::mutex m_;
    std::deque<std::vector<std::uint8_t>> items_;
    std::function<void()> notify_;
    bool kicked_ = false;
    bool receiver_closed_ = false;
};

bool is_loopback_origin(std::string_view origin) {
    std::string o;
    for (char c : origin) o += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    const std::size_t scheme = o.find("://");
    if (scheme == std::string::npos) return false;
    std::string_view rest = std::string_view(o).substr(scheme + 3);
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        const std::string host(rest.substr(1, close - 1));
        in6_addr a{};
        return ::inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
    }
    const std::string host(rest.substr(0, rest.find_first_of(":/")));
    if (host == "localhost") return true;
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

namespace {

using Queue = oscnet::EventQueue<WsEvent>;
constexpr auto kReadWait = std::chrono::milliseconds(5);

struct ConnArgs {
    std::uint64_t id;
    int fd;
    bool v6;
    std::shared_ptr<Queue> events;
    std::shared_ptr<oscnet::Waker> waker;
    std::uint64_t max_frame;
    bool check_origin;
};

// The upgrade request, checked; false when the connection is to end (a
// failed handshake ends silently, a foreign Origin with 403).
bool handshake(websocket::stream<tcp::socket>& ws, const ConnArgs& a) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    http::read(ws.next_layer(), buf, parser, ec);
    if (ec) return false;
    const auto& req = parser.get();
    if (!websocket::is_upgrade(req)) return false;
    if (a.check_origin) {
        const auto origin = req.find(http::field::origin);
        if (origin != req.end() &&
            !is_loopback_origin(std::string_view(origin->value().data(), origin->value().size()))) {
            http::response<http::string_body> res{http::status::forbidden, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.keep_alive(false);
            res.body() = "origin not allowed\n";
            res.prepare_payload();
            http::write(ws.next_layer(), res, ec);
            return false;
        }
    }
    ws.read_message_max(a.max_frame);
    ws.accept(req, ec);
    return !ec;
}

// One connection: handshake, then reads and reply writes on the thread's
// own io_context until the client goes, the socket fails or is shut down.
void conn_loop(ConnArgs a, oscnet::SlotGuard slot) {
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
    if (!handshake(ws, a)) return;  // the socket closes with the stream
    const int second = ::fcntl(ws.next_layer().native_handle(), F_DUPFD_CLOEXEC, 0);
    if (second < 0) return;

    auto replies = std::make_shared<ReplyQueue>();
    bool done = false;
    bool writing = false;
    std::vector<std::uint8_t> out;
    beast::flat_buffer in;
    std::function<void()> pump_writes = [&] {
        if (writing || done) return;
        auto next = replies->take();
        if (!next) return;
        writing = true;
        out = std::move(*next);
        ws.async_write(asio::buffer(out), [&](beast::error_code wec, std::size_t) {
            writing = false;
            if (wec) {
                done = true;
                return;
            }
            pump_writes();
        });
    };
    replies->set_notify([&ioc, &pump_writes] { asio::post(ioc, [&pump_writes] { pump_writes(); }); });
    if (!a.events->send_waiting(WsConnected{a.id, replies, second})) {
        replies->close_receiver();
        ::close(second);
        return;
    }
    ws.binary(true);

    bool hub_gone = false;
    std::function<void()> start_read = [&] {
        ws.async_read(in, [&](beast::error_code rec, std::size_t) {
            if (done) return;
            if (rec) {  // close message, end of stream, protocol error, too large
                done = true;
                return;
            }
            if (ws.got_binary()) {
                const auto data = in.data();
                std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                                static_cast<const std::uint8_t*>(data.data()) + data.size());
                in.consume(in.size());
                if (!a.events->send_waiting(WsFrame{a.id, std::move(bytes)})) {
                    hub_gone = true;
                    done = true;
                    return;
                }
                a.waker->wake();
            } else {
                in.consume(in.size());  // text is ignored
            }
            start_read();
        });
    };
    start_read();
    while (!done) {
        ioc.run_for(kReadWait);
        if (ioc.stopped()) ioc.restart();
        pump_writes();
    }
    replies->close_receiver();
    ws.next_layer().close(ec);
    // Let the cancelled operations finish before the stream goes.
    ioc.restart();
    ioc.poll();
    if (!hub_gone) {
        (void)a.events->send_waiting(WsClosed{a.id});
        a.waker->wake();
    }
    slot.release();
}

void accept_loop(int listener, bool v6, std::shared_ptr<Queue> events, std::shared_ptr<oscnet::Waker> waker,
                 std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots, bool check_origin) {
    engine::name_thread(pthread_self(), "tarnweave-ws-accept");
    std::uint64_t next_id = 1;
    for (;;) {
        auto [fd, slot] = oscnet::accept_client(listener, slots, [] {
            TW_LOG_WARN(kWsTarget, "refusing ws connection: --max-clients ceiling reached");
        });
        ConnArgs args{next_id++, fd, v6, events, waker, max_frame, check_origin};
        try {
            std::thread(conn_loop, std::move(args), std::move(slot)).detach();
        } catch (const std::system_error&) {
            ::close(fd);
        }
    }
}

}  // namespace

Result<std::unique_ptr<WsHub>> WsHub::bind(const Endpoint& listen, const Endpoint& wake,
                                           std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots,
                                           bool check_origin) {
    auto listening = oscnet::listen_with_waker(listen, wake);
    if (!listening) return std::move(listening).take_error();
    auto [fd, local, waker] = std::move(*listening);
    auto events = std::make_shared<Queue>(kEventQueueCapacity);
    try {
        std::thread(accept_loop, fd, listen.family() == AF_INET6, events, std::move(waker), max_frame,
                    std::move(slots), check_origin)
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
    while (auto event = events_->try_recv()) {
        if (auto* c = std::get_if<WsConnected>(&*event)) {
            auto [it, fresh] = connections_.try_emplace(c->id, Connection{c->replies, c->socket_fd});
            if (!fresh) {
                ::close(it->second.socket_fd);
                it->second = Connection{c->replies, c->socket_fd};
            }
        } else if (auto* f = std::get_if<WsFrame>(&*event)) {
            return std::pair{f->id, std::move(f->bytes)};
        } else {
            const std::uint64_t id = std::get<WsClosed>(*event).id;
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
    if (it == connections_.end()) return;
    switch (it->second.replies->offer(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {
        case ReplyQueue::Offer::queued:
            return;
        case ReplyQueue::Offer::full:
            TW_LOG_WARN(kWsTarget, "dropping ws client " + std::to_string(id) + ": not draining its replies");
            ::shutdown(it->second.socket_fd, SHUT_RDWR);
            return;
        case ReplyQueue::Offer::closed:
            TW_LOG_WARN(kWsTarget, "ws client " + std::to_string(id) + " reply channel closed before send");
            return;
    }
}

std::vector<std::uint64_t> WsHub::take_closed() {
    return std::exchange(closed_, {});
}

}  // namespace tarnweave::oscws

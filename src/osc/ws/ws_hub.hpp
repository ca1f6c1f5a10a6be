// OSC over WebSocket: one OSC packet per binary message in each direction.
//
// The hub mirrors the TCP hub (a detached acceptor "tarnweave-ws-accept",
// one detached thread per connection "tarnweave-ws-{id}", the bounded event
// queue, the wake datagram, the shared connection ceiling and frame ceiling)
// with one difference in the reply path: the server thread never writes to a
// WebSocket. It offers each reply to the connection's own bounded queue
// (256 replies) without waiting; the connection thread sends it. A client
// that does not drain its replies is dropped instead of slowing the server.
//
// The protocol itself (the upgrade handshake, framing, masking, ping and
// close) comes from Boost.Beast; each connection thread runs its socket on an
// io_context of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "src/osc/tcp/stream_support.hpp"

namespace tarnweave::oscws {

using oscnet::ClientSlots;
using oscnet::Endpoint;

inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::size_t kReplyQueueCapacity = 256;
inline constexpr std::string_view kWsTarget = "tarnweave::osc::ws";

// One connection's replies: offered by the server thread without waiting,
// taken by the connection thread, which is told when the queue fills from
// empty so that a reply leaves at once rather than at the next read time-out.
class ReplyQueue;

struct WsConnected {
    std::uint64_t id = 0;
    std::shared_ptr<ReplyQueue> replies;
    int socket_fd = -1;  // a second handle of the connection's socket
};
struct WsFrame {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> bytes;
};
struct WsClosed {
    std::uint64_t id = 0;
};
using WsEvent = std::variant<WsConnected, WsFrame, WsClosed>;

// An Origin header value ("http://localhost:8080") that names a loopback
// host: localhost, 127.0.0.0/8 or [::1].
[[nodiscard]] bool is_loopback_origin(std::string_view origin);

class WsHub {
  public:
    // Listens on `listen` and starts the acceptor. Messages and frames
    // longer than `max_frame` end their connection. With `check_origin`, a
    // handshake whose Origin names a host that is not a loopback one is
    // refused with 403 (requests without Origin are accepted).
    static Result<std::unique_ptr<WsHub>> bind(const Endpoint& listen, const Endpoint& wake,
                                               std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots,
                                               bool check_origin);
    ~WsHub();
    WsHub(const WsHub&) = delete;
    WsHub& operator=(const WsHub&) = delete;

    std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> next_frame();
    // Offers one reply to the connection's queue; a full queue drops the
    // reply and the client, a queue whose thread has ended drops the reply.
    void reply(std::uint64_t id, std::span<const std::uint8_t> bytes);
    std::vector<std::uint64_t> take_closed();
    [[nodiscard]] const Endpoint& local_addr() const noexcept { return local_; }

  private:
    using Queue = oscnet::EventQueue<WsEvent>;
    struct Connection {
        std::shared_ptr<ReplyQueue> replies;
        int socket_fd = -1;
    };
    WsHub(std::shared_ptr<Queue> events, Endpoint local) : events_(std::move(events)), local_(local) {}

    std::shared_ptr<Queue> events_;
    std::vector<std::uint64_t> closed_;
    Endpoint local_;
    std::map<std::uint64_t, Connection> connections_;
};

}  // namespace tarnweave::oscws

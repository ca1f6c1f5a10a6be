// OSC over WebSocket: one OSC packet per binary message in each direction.
//
// The hub mirrors the TCP hub (a detached acceptor "tarnweave-ws-accept",
// one detached thread per connection "tarnweave-ws-{id}", the bounded event
// queue, the loop's wake-up, the shared connection ceiling, frame ceiling and
// ceiling on queued frame bytes)
// with one difference in the reply path: the server thread never writes to a
// WebSocket. It offers each reply to the connection's own bounded queue
// (256 replies and kReplyCeilings frame ceilings of bytes) without waiting;
// the connection thread sends it, in frames of at most 64 KiB, each of
// which counts as progress. A client that does not drain its replies is
// dropped instead of slowing the server or filling its memory, and so are
// those that have written nothing for longest when the total of all
// connections, TCP ones included, passes its ceiling. Messages are read in
// pieces: one longer than kFreeFrameBytes takes room in the shared ceiling
// as its buffer grows, by the bytes the buffer then holds, and ends its
// connection when it stops arriving for kFrameStall; replies go on being
// written while a connection waits for room. Bytes arriving count as
// hearing from the client.
//
// A close message from the client ends the connection at once, as the
// WebSocket protocol has it (the close is answered, and no message follows
// it), and so does the end of its stream: replies still queued or yet to
// come are dropped. A client that wants every answer waits for them (a
// "/server_sync" answered last tells when) before it closes.
//
// The protocol itself (the upgrade handshake, framing, masking, ping and
// close) comes from Boost.Beast; each connection thread runs its socket on an
// io_context of its own.
#pragma once

#include <chrono>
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
#include "src/logging/rate_limit.hpp"
#include "src/osc/tcp/stream_support.hpp"

namespace tarnweave::oscws {

using oscnet::ClientSlots;
using oscnet::Endpoint;

inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::size_t kReplyQueueCapacity = 256;
// The bytes a connection's unsent replies may hold, in frame ceilings (the
// reply being written aside). All connections of both stream transports
// together hold at most oscnet::kUnsentReplyCeilings, the replies being
// written included (see there why it is above this).
inline constexpr std::uint64_t kReplyCeilings = 4;
static_assert(oscnet::kUnsentReplyCeilings > kReplyCeilings + 1);
// How long a message holding room may go without a piece arriving.
inline constexpr std::chrono::seconds kFrameStall{10};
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
    oscnet::HeldRoom room;  // the frame's share of the queued bytes
};
struct WsClosed {
    std::uint64_t id = 0;
};
using WsEvent = std::variant<WsConnected, WsFrame, WsClosed>;

// Whether an upgrade request may go on, given its Origin header (nullopt
// when it has none) and its Host header. A browser always names the page's
// origin, so a request without one comes from some other client and is
// taken. A page is trusted when it was served from a loopback host
// (localhost, 127.0.0.0/8, [::1]) or from the very address the request was
// sent to, the Host header naming that address as an IPv4 or IPv6 literal.
// A host name proves nothing here: a foreign site can point its own name at
// this machine, and its pages then send that name as both Origin and Host.
[[nodiscard]] bool origin_allowed(std::optional<std::string_view> origin, std::string_view host);

// How long a connection may take to complete its upgrade before it is
// closed, so that clients which never finish it cannot keep their slots.
inline constexpr std::chrono::seconds kUpgradeWait{10};

class WsHub {
  public:
    // Listens on `listen` and starts the acceptor; `wake` is signalled after
    // every queued event. Messages and frames longer than `max_frame` end
    // their connection; messages wait for room in `queued` before they are
    // queued; the bytes of the replies the connections hold unsent (queued
    // or being written) count in `unsent`; an upgrade request that
    // `origin_allowed` refuses is answered with 403. A connection that
    // memory runs out for is dropped as `starved` says (without one, with a
    // warning alone).
    static Result<std::unique_ptr<WsHub>> bind(const Endpoint& listen,
                                               std::shared_ptr<const oscnet::Waker> wake,
                                               std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots,
                                               std::shared_ptr<oscnet::QueuedBytes> queued,
                                               std::shared_ptr<oscnet::UnsentReplyBytes> unsent,
                                               std::shared_ptr<oscnet::OutOfMemoryNotice> starved = nullptr);
    ~WsHub();
    WsHub(const WsHub&) = delete;
    WsHub& operator=(const WsHub&) = delete;

    // The next frame, as for TCP; frames of connections the hub has shut
    // down are dropped.
    std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> next_frame();
    // Offers one reply to the connection's queue; a full queue drops the
    // reply and the client, a queue whose thread has ended drops the reply.
    // Either is one warning per client (full queues at most one a second):
    // later replies to it are dropped silently.
    void reply(std::uint64_t id, std::span<const std::uint8_t> bytes);
    std::vector<std::uint64_t> take_closed();
    // The connection, among those not shut down and holding replies unsent,
    // that has written none of them for longest; nothing when none holds any.
    [[nodiscard]] std::optional<oscnet::StuckConnection> stuck_longest() const;
    // Drops the connection as one that does not read its replies (as a
    // full queue does, with the same warning).
    void drop_slow(std::uint64_t id);
    // Whether a reply to the connection would still be queued for it: not
    // for one that is gone, shut down or dropped.
    [[nodiscard]] bool takes_replies(std::uint64_t id) const;

    using Clock = std::chrono::steady_clock;
    // The open connections and when each was last heard from: the last
    // bytes that came from it, or the last frame the server took (when it
    // learnt of the connection, before anything came).
    [[nodiscard]] std::vector<std::pair<std::uint64_t, Clock::time_point>> heard() const;
    // Shuts the connection down; its thread then reports it closed.
    void close(std::uint64_t id);
    // Connections shut down (closed, or dropped for their replies) whose
    // end the hub has not seen yet.
    [[nodiscard]] std::size_t closing() const;
    [[nodiscard]] const Endpoint& local_addr() const noexcept { return local_; }

  private:
    using Queue = oscnet::EventQueue<WsEvent>;
    struct Connection {
        std::shared_ptr<ReplyQueue> replies;
        int socket_fd = -1;
        Clock::time_point heard;
        bool dropped = false;
    };
    WsHub(std::shared_ptr<Queue> events, Endpoint local) : events_(std::move(events)), local_(local) {}

    std::shared_ptr<Queue> events_;
    std::vector<std::uint64_t> closed_;
    Endpoint local_;
    std::map<std::uint64_t, Connection> connections_;
    logging::RateLimit slow_log_;
};

}  // namespace tarnweave::oscws

// OSC over TCP: every packet is one frame of a 4-byte big-endian length and
// the packet bytes, in both directions.
//
// The hub owns a detached acceptor thread ("tarnweave-tcp-accept") and one
// detached connection thread per connection ("tarnweave-tcp-{id}").
// Connection threads never touch the server: they queue each frame on the
// hub's bounded event queue (256 events, and the frame bytes within the
// ceiling that both stream transports share; a thread waits while either is
// full, which pushes back on its client through TCP flow control) and
// signal the server loop's wake-up. The server thread alone owns the hub
// and takes the frames. A connection that has not sent one complete frame
// within kFirstFrameWait of connecting is closed, so that clients which
// never send cannot keep their slots.
//
// A frame longer than kFreeFrameBytes takes room in the shared ceiling as
// its buffer grows, by the bytes the buffer then holds, so frames being read
// count toward that ceiling by what has arrived of them; such a frame that
// stops arriving for kFrameStall ends its connection. Bytes arriving count
// as hearing from the client, whether or not they complete a frame.
//
// Replies never block the server thread: it hands each one to the
// connection's outbox, which writes at once what the socket takes without
// waiting and keeps the rest (at most 256 replies and kReplyCeilings frame
// ceilings of bytes) for the connection thread to write as the client
// reads. A client whose outbox fills is dropped, so one that stops reading
// cannot slow the server or fill its memory; the bytes the outboxes hold
// also count in a total shared with the WebSocket connections, past which
// the server drops the connections that have written nothing for longest.
//
// A client that ends its sending side (shutdown for writing) keeps its
// connection until the replies to what it sent are written (see
// `take_ended` and `finish`), at most kEndedWait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "src/logging/rate_limit.hpp"
#include "src/osc/tcp/stream_support.hpp"

namespace tarnweave::osctcp {

using oscnet::ClientSlots;
using oscnet::Endpoint;

inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::size_t kReplyQueueCapacity = 256;
inline constexpr std::string_view kTcpTarget = "tarnweave::osc::tcp";
// The bytes a connection's unwritten replies may hold, in frame ceilings.
// All connections of both stream transports together hold at most
// oscnet::kUnsentReplyCeilings (see there why it is above this).
inline constexpr std::uint64_t kReplyCeilings = 4;
static_assert(oscnet::kUnsentReplyCeilings > kReplyCeilings + 1);
// How long a new connection may take to send its first complete frame.
inline constexpr std::chrono::seconds kFirstFrameWait{10};
// How long a frame holding room may go without a byte arriving.
inline constexpr std::chrono::seconds kFrameStall{10};
// How long a connection whose client ended its sending side is kept for the
// replies still to come.
inline constexpr std::chrono::seconds kEndedWait{60};

// One connection's socket and the replies still to be written to it; shared
// by the hub and the connection thread, and the socket closes when both
// have let go.
class Outbox;

// From the connection threads to the hub.
struct TcpConnected {
    std::uint64_t id = 0;
    std::shared_ptr<Outbox> outbox;
};
struct TcpFrame {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> bytes;
    oscnet::HeldRoom room;  // the frame's share of the queued bytes
};
// The client ended its sending side, after the frames queued before this.
struct TcpEnded {
    std::uint64_t id = 0;
};
struct TcpClosed {
    std::uint64_t id = 0;
};
using TcpEvent = std::variant<TcpConnected, TcpFrame, TcpEnded, TcpClosed>;

class TcpHub {
  public:
    // Listens on `listen` and starts the acceptor; `wake` is signalled after
    // every queued event. Frames longer than `max_frame` end their
    // connection; frames wait for room in `queued` before they are queued;
    // the bytes of the replies the connections hold unsent count in `unsent`.
    // A connection that memory runs out for is dropped as `starved` says
    // (without one, with a warning alone).
    static Result<std::unique_ptr<TcpHub>> bind(const Endpoint& listen,
                                                std::shared_ptr<const oscnet::Waker> wake,
                                                std::uint64_t max_frame, std::shared_ptr<ClientSlots> slots,
                                                std::shared_ptr<oscnet::QueuedBytes> queued,
                                                std::shared_ptr<oscnet::UnsentReplyBytes> unsent,
                                                std::shared_ptr<oscnet::OutOfMemoryNotice> starved = nullptr);
    ~TcpHub();
    TcpHub(const TcpHub&) = delete;
    TcpHub& operator=(const TcpHub&) = delete;

    // The next frame (connection id, packet bytes), without waiting; the
    // connection events before it are applied on the way, and frames of
    // connections the hub has shut down are dropped.
    std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> next_frame();
    // Hands one reply frame to the connection's outbox without waiting. A
    // write error or a full outbox drops the client (its socket is shut
    // down and its thread reports it closed; a warning, at most one a second
    // for full outboxes). Nothing for a connection that is gone.
    void reply(std::uint64_t id, std::span<const std::uint8_t> bytes);
    // Ids closed since the last call.
    std::vector<std::uint64_t> take_closed();
    // The connection, among those not shut down and holding replies unsent,
    // that has written none of them for longest; nothing when none holds any.
    [[nodiscard]] std::optional<oscnet::StuckConnection> stuck_longest() const;
    // Connections whose clients ended their sending side since the last
    // call, each after every frame it sent has been handed over.
    std::vector<std::uint64_t> take_ended();
    // The connection ends once the replies it holds are written: for one
    // whose client ended its sending side and has been answered in full.
    void finish(std::uint64_t id);
    // Drops the connection as one that does not read its replies (as a
    // full outbox does, with the same warning).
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
    using Queue = oscnet::EventQueue<TcpEvent>;
    TcpHub(std::shared_ptr<Queue> events, Endpoint local) : events_(std::move(events)), local_(local) {}
    // The warning for a client dropped for not reading, at most one a second.
    void warn_slow(std::uint64_t id);

    std::shared_ptr<Queue> events_;
    std::vector<std::uint64_t> closed_;
    std::vector<std::uint64_t> ended_;
    Endpoint local_;
    struct Writer {
        std::shared_ptr<Outbox> outbox;
        Clock::time_point heard;
        bool closing = false;  // shut down by `close` or dropped by `reply`
    };
    std::map<std::uint64_t, Writer> writers_;
    logging::RateLimit slow_log_;
};

}  // namespace tarnweave::osctcp

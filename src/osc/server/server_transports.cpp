// The transports beside UDP: TCP and WebSocket frames taken from their hubs,
// the shared-memory command ring, and the replies that go back through each.
#include <algorithm>
#include <cstring>

#include "core/format.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

oscnet::Endpoint endpoint_of(const SockAddr& a) {
    oscnet::Endpoint e;
    e.len = a.to_sockaddr(e.ss);
    return e;
}

SockAddr sockaddr_of(const oscnet::Endpoint& e) {
    return SockAddr::from_sockaddr(e.sa(), e.len).value_or(SockAddr{});
}

}  // namespace

// ---- shared-memory rings ----------------------------------------------------------

Status OscServer::attach_ipc(std::shared_ptr<engine::Segment> segment, std::uint8_t side) {
    // A client that does not signal the loop's wake-up is served at this pace.
    udp_wait_ = kRingWait;
    segment_ = std::move(segment);
    ring_side_ = side;
    return ok_status();
}

// One ring's worth of records per call: everything published when the call
// began (the ring never holds more), but not what a client keeps adding
// meanwhile, which would keep the loop here and away from every other client.
// The rest is taken on the next turn.
bool OscServer::drain_ring() {
    if (!ring_side_ || !segment_) return false;
    if (segment_->cut_off()) {
        // No client reaches these rings any more: they are let go (no reply
        // goes there either) and the loop waits as it does without them.
        logging::log_warn(kServerTarget,
                          "the shared-memory file was cut short by another process: its "
                          "rings are closed; UDP, TCP and WebSocket go on");
        ring_side_.reset();
        retune_timeout();
        return false;
    }
    const std::size_t ring = *ring_side_ == 0 ? engine::Segment::kRingA : engine::Segment::kRingB;
    for (std::size_t budget = engine::Segment::kRingData; budget > 0;) {
        const auto r = segment_->ring_read(ring, recv_buf_);
        if (r.kind != engine::Segment::RingRead::Kind::packet) return false;
        budget -= std::min<std::size_t>(budget, engine::Segment::record_size(r.length));
        const std::span<const std::uint8_t> record(recv_buf_.data(), r.length);
        if (take_packet(record, ClientId::ipc(), "ring", std::nullopt)) return true;
    }
    return false;
}

bool OscServer::take_packet(std::span<const std::uint8_t> bytes, const ClientId& from, std::string_view kind,
                            std::optional<std::uint64_t> id) {
    return contained(&from, "#packet", kPacketOutOfMemory, [&] {
        if (refuse_early(bytes, from) || refuse_argument_count(bytes, from)) return false;
        auto packet = osc::decode_packet_bounded(bytes);
        if (!packet.ok()) {
            warn_limited(malformed_stream_warning_,
                         "malformed OSC packet from " + std::string(kind) + " client" +
                             (id ? " " + std::to_string(*id) : std::string()) + ": " + packet.error());
            return false;
        }
        return handle_client_packet(*packet, from);
    });
}

// ---- stream listeners -------------------------------------------------------------

Result<std::shared_ptr<const platform::WakeSignal>> OscServer::loop_signal() {
    if (auto u = udp(); !u.ok()) return std::move(u).take_error();
    if (input_signal_) return input_signal_;
    const auto& wake = engine_.loop_wake();
    if (!wake || !wake->is_open()) return error("the server loop has no wake-up");
    auto made = platform::WakeSignal::of(wake->fd());
    if (!made.ok()) return made;
    input_signal_ = std::move(made.value());
    return input_signal_;
}

bool OscServer::take_inputs() {
    if (input_signal_) inputs_seen_ = input_signal_->count();
    if (drain_tcp()) return true;
    if (drain_ws()) return true;
    drain_midi();
    return false;
}

std::shared_ptr<oscnet::QueuedBytes> OscServer::queued_frames() {
    if (!queued_frames_)
        queued_frames_ = std::make_shared<oscnet::QueuedBytes>(kQueuedFramesPerCeiling * max_frame_);
    return queued_frames_;
}

std::shared_ptr<oscnet::UnsentReplyBytes> OscServer::unsent_replies() {
    if (!unsent_replies_)
        unsent_replies_ =
            std::make_shared<oscnet::UnsentReplyBytes>(oscnet::kUnsentReplyCeilings * max_frame_);
    return unsent_replies_;
}

std::shared_ptr<oscnet::OutOfMemoryNotice> OscServer::starved_connections() {
    if (!starved_connections_) {
        const osc::Message fail{
            "/fail", {osc::Value(std::string("#packet")), osc::Value(std::string(kPacketOutOfMemory))}};
        starved_connections_ = std::make_shared<oscnet::OutOfMemoryNotice>(osc::encode_message(fail));
    }
    return starved_connections_;
}

Result<SockAddr> OscServer::listen_tcp(std::string_view host, std::uint16_t port) {
    auto wake = loop_signal();
    if (!wake.ok()) return std::move(wake).take_error();
    auto addr = SockAddr::parse(host, port);
    if (!addr.ok()) return addr;
    auto hub = osctcp::TcpHub::bind(endpoint_of(*addr), std::move(wake.value()), max_frame_, client_slots(),
                                    queued_frames(), unsent_replies(), starved_connections());
    if (!hub.ok()) return error("cannot listen on TCP " + addr->to_string() + ": " + hub.error());
    tcp_ = std::move(hub.value());
    return sockaddr_of(tcp_->local_addr());
}

Result<SockAddr> OscServer::listen_ws(std::string_view host, std::uint16_t port) {
    auto wake = loop_signal();
    if (!wake.ok()) return std::move(wake).take_error();
    auto addr = SockAddr::parse(host, port);
    if (!addr.ok()) return addr;
    auto hub = oscws::WsHub::bind(endpoint_of(*addr), std::move(wake.value()), max_frame_, client_slots(),
                                  queued_frames(), unsent_replies(), starved_connections());
    if (!hub.ok()) return error("cannot listen on WebSocket " + addr->to_string() + ": " + hub.error());
    ws_ = std::move(hub.value());
    return sockaddr_of(ws_->local_addr());
}

// ---- taking frames --------------------------------------------------------------------

bool OscServer::within_share(const TurnShare& taken) noexcept {
    if (taken.packets < kTurnShare && taken.bytes < kTurnShareBytes) return true;
    input_left_ = true;
    return false;
}

// The hub is looked up anew for every frame: a handled packet may have
// replaced or closed it.
template <class Hub>
bool OscServer::drain_frames(const std::unique_ptr<Hub>& hub, std::string_view kind,
                             ClientId (*client)(std::uint64_t), TurnShare& share) {
    while (hub && within_share(share)) {
        // The hub's own records of connections coming and going are kept as
        // it takes them: memory running out there loses no frame.
        std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> frame;
        contained(nullptr, kind, "out of memory for the connections' events", [&] { frame = hub->next_frame(); });
        if (!frame) return false;
        ++share.packets;
        // A frame costs its bytes and those of the replies it makes.
        const std::uint64_t replied = reply_bytes_;
        share.bytes += frame->second.size();
        const ClientId from = client(frame->first);
        const bool quit = take_packet(frame->second, from, kind, frame->first);
        frame.reset();  // the frame's bytes go before the results are collected
        collect_all();
        share.bytes += reply_bytes_ - replied;
        if (quit) return true;
    }
    return false;
}

bool OscServer::drain_tcp() {
    return drain_frames(tcp_, "tcp", &ClientId::tcp, tcp_share_);
}

bool OscServer::drain_ws() {
    return drain_frames(ws_, "ws", &ClientId::ws, ws_share_);
}

// ---- replies --------------------------------------------------------------------------

bool OscServer::reachable(const ClientId& to) const {
    if (const auto* t = std::get_if<ClientId::Tcp>(&to.v)) return tcp_ && tcp_->takes_replies(t->id);
    if (const auto* w = std::get_if<ClientId::Ws>(&to.v)) return ws_ && ws_->takes_replies(w->id);
    return true;
}

// A reply its transport can never carry would vanish (a datagram the kernel
// refuses, a ring record past the ring, a frame the client refuses to read):
// the client is told instead, in a "/fail" that fits. The refusal itself
// could only fail to fit for a request whose address is nearly as long as
// the transport's largest message; that one is dropped and logged.
void OscServer::send_reply_bytes(const ClientId& to, std::string_view address,
                                 std::span<const std::uint8_t> bytes, std::string_view command) {
    reply_bytes_ += bytes.size();
    const std::uint64_t limit = reply_limit(to, max_frame_);
    if (bytes.size() <= limit) return deliver_reply(to, address, bytes);
    if (command.empty()) command = answered_command(address);
    const std::string text = reply_too_large(to, bytes.size(), max_frame_);
    log_failure(command, text);
    osc::Message refusal;
    refusal.address = "/fail";
    refusal.args = {osc::Value(std::string(command)), osc::Value(text)};
    const std::vector<std::uint8_t> refused = osc::encode_message(refusal);
    reply_bytes_ += refused.size();
    if (refused.size() <= limit) return deliver_reply(to, refusal.address, refused);
    warn_limited(send_failed_warning_, "failed to send /fail for " + std::string(command) + " to " +
                                           to.to_string() + ": " + text);
}

void OscServer::deliver_reply(const ClientId& to, std::string_view address,
                              std::span<const std::uint8_t> bytes) {
    struct Route {
        OscServer& s;
        std::string_view address;
        std::span<const std::uint8_t> bytes;
        void operator()(const ClientId::Udp& u) const {
            if (!s.udp_) return;
            if (auto st = s.udp_->send_to(bytes, u.peer); !st.ok())
                s.warn_limited(s.send_failed_warning_, "failed to send " + std::string(address) + " to " +
                                                           u.peer.to_string() + ": " + st.error());
        }
        void operator()(const ClientId::Tcp& t) const {
            if (!s.tcp_) return;
            s.tcp_->reply(t.id, bytes);
            s.drop_slowest_readers();
        }
        void operator()(const ClientId::Ws& w) const {
            if (!s.ws_) return;
            s.ws_->reply(w.id, bytes);
            s.drop_slowest_readers();
        }
        void operator()(const ClientId::Ipc&) const {
            if (!s.ring_side_ || !s.segment_) return;
            const std::size_t ring = *s.ring_side_ == 0 ? engine::Segment::kRingB : engine::Segment::kRingA;
            if (!s.segment_->ring_write(ring, bytes))
                s.warn_limited(s.reply_ring_warning_, "reply ring full: dropping " + std::string(address));
        }
    };
    std::visit(Route{*this, address, bytes}, to.v);
}

// The reply just queued may have taken the total past its bound. Each round
// drops the connection that has written nothing of its replies for longest
// (the hub ignores later rounds' picks of it, as it no longer counts a
// connection it shut down), so this ends within the connections there are;
// it stops early when none holds anything, the bytes left then belonging to
// connections on their way out. A client reading its replies makes progress
// with every write and goes after those that leave theirs unread, however
// many bytes it has in flight.
void OscServer::drop_slowest_readers() {
    if (!unsent_replies_) return;
    while (unsent_replies_->over()) {
        const auto t = tcp_ ? tcp_->stuck_longest() : std::nullopt;
        const auto w = ws_ ? ws_->stuck_longest() : std::nullopt;
        if (!t && !w) return;
        if (t && (!w || !oscnet::stuck_longer(w->state, t->state)))
            tcp_->drop_slow(t->id);
        else
            ws_->drop_slow(w->id);
    }
}

}  // namespace tarnweave::oscserver

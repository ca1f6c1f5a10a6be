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
    const std::size_t ring = *ring_side_ == 0 ? engine::Segment::kRingA : engine::Segment::kRingB;
    for (std::size_t budget = engine::Segment::kRingData; budget > 0;) {
        const auto r = segment_->ring_read(ring, recv_buf_);
        if (r.kind != engine::Segment::RingRead::Kind::packet) return false;
        budget -= std::min<std::size_t>(budget, engine::Segment::record_size(r.length));
        auto packet = osc::decode_packet(std::span<const std::uint8_t>(recv_buf_.data(), r.length));
        if (!packet.ok()) {
            warn_limited(malformed_stream_warning_, "malformed OSC packet from ring client: " + packet.error());
            continue;
        }
        if (handle_packet(*packet, ClientId::ipc())) return true;
    }
    return false;
}

// ---- stream listeners -------------------------------------------------------------

Result<SockAddr> OscServer::wake_addr() const {
    auto local = local_addr();
    if (!local.ok()) return local;
    SockAddr a = *local;
    const bool unspecified =
        std::all_of(a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4), [](std::uint8_t b) { return b == 0; });
    if (unspecified) {
        a.ip = {};
        if (a.v6)
            a.ip[15] = 1;
        else
            a.ip[0] = 127, a.ip[3] = 1;
        a.flowinfo = 0;
        a.scope_id = 0;
    }
    return a;
}

Result<SockAddr> OscServer::listen_tcp(std::string_view host, std::uint16_t port) {
    auto wake = wake_addr();
    if (!wake.ok()) return wake;
    auto addr = SockAddr::parse(host, port);
    if (!addr.ok()) return addr;
    auto hub = osctcp::TcpHub::bind(endpoint_of(*addr), endpoint_of(*wake), max_frame_, client_slots());
    if (!hub.ok()) return error("cannot listen on TCP " + addr->to_string() + ": " + hub.error());
    tcp_ = std::move(hub.value());
    return sockaddr_of(tcp_->local_addr());
}

Result<SockAddr> OscServer::listen_ws(std::string_view host, std::uint16_t port) {
    auto wake = wake_addr();
    if (!wake.ok()) return wake;
    auto addr = SockAddr::parse(host, port);
    if (!addr.ok()) return addr;
    auto hub = oscws::WsHub::bind(endpoint_of(*addr), endpoint_of(*wake), max_frame_, client_slots());
    if (!hub.ok()) return error("cannot listen on WebSocket " + addr->to_string() + ": " + hub.error());
    ws_ = std::move(hub.value());
    return sockaddr_of(ws_->local_addr());
}

// ---- taking frames --------------------------------------------------------------------

bool OscServer::drain_tcp() {
    while (tcp_) {
        auto frame = tcp_->next_frame();
        if (!frame) return false;
        auto packet = osc::decode_packet(frame->second);
        if (!packet.ok()) {
            warn_limited(malformed_stream_warning_, "malformed OSC packet from tcp client " +
                                                        std::to_string(frame->first) + ": " + packet.error());
            continue;
        }
        const bool quit = handle_packet(*packet, ClientId::tcp(frame->first));
        collect_all();
        if (quit) return true;
    }
    return false;
}

bool OscServer::drain_ws() {
    while (ws_) {
        auto frame = ws_->next_frame();
        if (!frame) return false;
        auto packet = osc::decode_packet(frame->second);
        if (!packet.ok()) {
            warn_limited(malformed_stream_warning_, "malformed OSC packet from ws client " +
                                                        std::to_string(frame->first) + ": " + packet.error());
            continue;
        }
        const bool quit = handle_packet(*packet, ClientId::ws(frame->first));
        collect_all();
        if (quit) return true;
    }
    return false;
}

// ---- replies --------------------------------------------------------------------------

void OscServer::send_reply_bytes(const ClientId& to, std::string_view address,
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
            if (s.tcp_) s.tcp_->reply(t.id, bytes);
        }
        void operator()(const ClientId::Ws& w) const {
            if (s.ws_) s.ws_->reply(w.id, bytes);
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

}  // namespace tarnweave::oscserver

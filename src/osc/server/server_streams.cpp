// Client streams: control-bus values ("/bus_stream") and the newest samples
// of audio buses ("/bus_tapStream") sent to a subscriber at its period, and
// the tap routes behind them ("/bus_tap").
//
// Each client has at most one stream of each kind; a new subscription
// replaces the old one and a period of 0 or an empty bus list cancels it.
// Taps are shared: a tap carries one audio bus and counts the references
// (watches and stream occurrences) that keep the route; the engine applies a
// route at its next block, so a snapshot of a bus waits until the engine has
// taken the command that routed it. The segment's bus-to-tap table is for
// other processes: anyone may write it, and a file cut short leaves it
// zeroed, so the snapshots never read it.
//
// All clients together hold at most kMaxStreams streams, so that the pumps'
// work per turn stays bounded. A TCP or WebSocket client's streams end with
// its connection; a UDP client has none, so its streams end once a datagram
// to it comes back as port unreachable, or once it has sent nothing for
// kUdpStreamSilence.
#include <algorithm>
#include <bit>
#include <cstring>

#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

constexpr std::size_t kMaxStreamBuses = 128;
constexpr std::size_t kMaxTapStreamBuses = 8;
constexpr std::uint64_t kMaxDatagramFrames = 8192;
constexpr const char* kNoTaps = "no tap region (server started with --taps 0)";

// A period of p ms; 1 to 10 ms become 10 ms.
double period_secs(std::int32_t ms) {
    return static_cast<double>(ms < 10 ? 10 : ms) / 1000.0;
}

const std::int32_t* as_int(const osc::Value& v) {
    return std::get_if<std::int32_t>(&v);
}

bool is_stream_client(const ClientId& c) {
    return std::holds_alternative<ClientId::Tcp>(c.v) || std::holds_alternative<ClientId::Ws>(c.v);
}

const SockAddr* udp_peer(const ClientId& c) {
    const auto* u = std::get_if<ClientId::Udp>(&c.v);
    return u != nullptr ? &u->peer : nullptr;
}

std::string stream_ceiling_text() {
    return "stream ceiling reached: at most " + std::to_string(kMaxStreams) +
           " streams for all clients together";
}

}  // namespace

// ---- "/bus_stream" ---------------------------------------------------------------------

std::vector<osc::Value> OscServer::stream_args(const BusStream& s) const {
    const std::size_t count = engine_.control_bus_count();
    std::vector<osc::Value> out;
    out.reserve(2 * s.buses.size());
    for (const std::int32_t b : s.buses) {
        out.emplace_back(b);
        out.emplace_back(
            static_cast<std::size_t>(b) < count ? engine_.control_bus(static_cast<std::size_t>(b)) : 0.0f);
    }
    return out;
}

void OscServer::handle_bus_stream(const osc::Message& msg, const ClientId& sender) {
    const auto& args = msg.args;
    const std::int32_t* period = args.empty() ? nullptr : as_int(args[0]);
    if (period == nullptr) return fail(sender, msg.address, "expected int periodMs");
    std::vector<std::int32_t> buses;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::int32_t* b = as_int(args[i]);
        if (b == nullptr) return fail(sender, msg.address, "expected int bus indices");
        if (*b < 0) return fail(sender, msg.address, "bus index must be non-negative");
        buses.push_back(*b);
    }
    if (buses.size() > kMaxStreamBuses)
        return fail(sender, msg.address,
                    "at most " + std::to_string(kMaxStreamBuses) + " bus indices per subscription");
    const bool subscribe = *period > 0 && !buses.empty();
    const auto own = [&](const BusStream& s) { return s.client == sender; };
    if (subscribe && bus_streams_.size() + tap_streams_.size() >= kMaxStreams &&
        std::none_of(bus_streams_.begin(), bus_streams_.end(), own))
        return fail(sender, msg.address, stream_ceiling_text());

    std::erase_if(bus_streams_, own);
    reply(sender, "/done", {osc::Value(std::string("/bus_stream"))});
    if (subscribe) {
        const double now = mono_secs();
        BusStream s{std::move(buses), period_secs(*period), sender, 0.0, now};
        s.next_due = now + s.period_s;
        reply(sender, "/bus_stream.reply", stream_args(s));
        bus_streams_.push_back(std::move(s));
    }
    retune_timeout();
}

void OscServer::pump_streams() {
    if (bus_streams_.empty()) return;
    const double now = mono_secs();
    for (BusStream& s : bus_streams_) {
        if (s.next_due > now) continue;
        reply(s.client, "/bus_stream.reply", stream_args(s));
        s.next_due = now + s.period_s;
    }
}

// ---- tap routes --------------------------------------------------------------------------

Status OscServer::watch_bus(std::int32_t bus) {
    const auto& seg = engine_.segment();
    if (!seg) return error(kNoTaps);
    if (bus < 0 || static_cast<std::size_t>(bus) >= engine_.audio_buses)
        return error("bus must be in range 0.." + std::to_string(engine_.audio_buses));
    const std::size_t taps = seg->tap_count();
    if (tap_bus_.size() < taps) {
        tap_bus_.resize(taps, -1);
        tap_refs_.resize(taps, 0);
        tap_routed_at_.resize(taps, 0);
    }
    for (std::size_t t = 0; t < tap_bus_.size(); ++t) {
        if (tap_bus_[t] == bus) {
            ++tap_refs_[t];
            return ok_status();
        }
    }
    for (std::size_t t = 0; t < tap_bus_.size(); ++t) {
        if (tap_bus_[t] != -1) continue;
        if (send_cmd(engine::cmd::SetTap{bus, t})) return error("command FIFO full");
        tap_bus_[t] = bus;
        tap_refs_[t] = 1;
        tap_routed_at_[t] = engine_.sent();
        return ok_status();
    }
    return error("all " + std::to_string(taps) + " audio taps are in use");
}

void OscServer::release_bus(std::int32_t bus) {
    const auto it = std::find(tap_bus_.begin(), tap_bus_.end(), bus);
    if (bus < 0 || it == tap_bus_.end()) return;
    const auto t = static_cast<std::size_t>(it - tap_bus_.begin());
    const std::uint32_t before = tap_refs_[t];
    if (before > 0) --tap_refs_[t];
    if (before > 1) return;
    if (send_cmd(engine::cmd::SetTap{-1, t})) {
        tap_refs_[t] = 1;  // the engine ring is full: the route stays
        return;
    }
    tap_bus_[t] = -1;
}

void OscServer::handle_bus_tap(const osc::Message& msg, const ClientId& sender) {
    const auto& args = msg.args;
    const std::int32_t* bus = args.size() >= 2 ? as_int(args[0]) : nullptr;
    const std::int32_t* watch = args.size() >= 2 ? as_int(args[1]) : nullptr;
    if (bus == nullptr || watch == nullptr) return fail(sender, msg.address, "expected int bus, int watch");
    if (!engine_.segment()) return fail(sender, msg.address, kNoTaps);
    if (*bus < 0 || static_cast<std::size_t>(*bus) >= engine_.audio_buses)
        return fail(sender, msg.address, "bus must be in range 0.." + std::to_string(engine_.audio_buses));
    if (*watch == 0) return release_bus(*bus);
    if (Status st = watch_bus(*bus); !st.ok()) fail(sender, msg.address, st.error());
}

// ---- "/bus_tapStream" --------------------------------------------------------------------

template <typename Pred>
std::vector<std::int32_t> OscServer::drop_tap_streams(Pred pred) {
    std::vector<std::int32_t> buses;
    std::erase_if(tap_streams_, [&](const TapStream& s) {
        if (!pred(s)) return false;
        buses.insert(buses.end(), s.buses.begin(), s.buses.end());
        return true;
    });
    return buses;
}

void OscServer::handle_bus_tap_stream(const osc::Message& msg, const ClientId& sender) {
    const auto& args = msg.args;
    const std::int32_t* period = args.size() >= 2 ? as_int(args[0]) : nullptr;
    const std::int32_t* frames = args.size() >= 2 ? as_int(args[1]) : nullptr;
    if (period == nullptr || frames == nullptr)
        return fail(sender, msg.address, "expected int periodMs, int frames");
    const auto& seg = engine_.segment();
    if (!seg) return fail(sender, msg.address, kNoTaps);
    std::vector<std::int32_t> buses;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::int32_t* b = as_int(args[i]);
        if (b == nullptr) return fail(sender, msg.address, "expected int bus indices");
        if (*b < 0 || static_cast<std::size_t>(*b) >= engine_.audio_buses)
            return fail(sender, msg.address, "bus out of range 0.." + std::to_string(engine_.audio_buses));
        buses.push_back(*b);
    }
    if (buses.size() > kMaxTapStreamBuses)
        return fail(sender, msg.address,
                    "at most " + std::to_string(kMaxTapStreamBuses) + " buses per subscription");
    if (*period > 0 && !buses.empty() && bus_streams_.size() + tap_streams_.size() >= kMaxStreams &&
        std::none_of(tap_streams_.begin(), tap_streams_.end(),
                     [&](const TapStream& s) { return s.client == sender; }))
        return fail(sender, msg.address, stream_ceiling_text());

    std::uint64_t n = *frames < 1 ? 1 : static_cast<std::uint64_t>(*frames);
    n = std::min(n, is_stream_client(sender) ? (max_frame_ - 256) / 4 : kMaxDatagramFrames);
    n = std::min<std::uint64_t>(n, seg->tap_frames() / 2);

    // New buses are watched before the old ones are released, so a bus kept
    // across a resubscription never loses its route.
    const bool subscribe = *period > 0 && !buses.empty();
    if (subscribe) {
        for (std::size_t i = 0; i < buses.size(); ++i) {
            if (Status st = watch_bus(buses[i]); !st.ok()) {
                for (std::size_t k = 0; k < i; ++k) release_bus(buses[k]);
                return fail(sender, msg.address, st.error());
            }
        }
    }
    for (const std::int32_t b : drop_tap_streams([&](const TapStream& s) { return s.client == sender; }))
        release_bus(b);
    reply(sender, "/done", {osc::Value(std::string("/bus_tapStream"))});
    if (subscribe) {
        const double now = mono_secs();
        TapStream s{std::move(buses), period_secs(*period), sender, n, 0.0, now};
        s.next_due = now + s.period_s;
        send_tap_snapshots(s);
        tap_streams_.push_back(std::move(s));
    }
    retune_timeout();
}

void OscServer::send_tap_snapshots(const TapStream& s) {
    const auto& seg = engine_.segment();
    if (!seg) return;
    tap_scratch_.resize(static_cast<std::size_t>(s.frames));
    const std::uint64_t applied = engine_.counters().commands_applied.load(std::memory_order_acquire);
    static_assert(std::endian::native == std::endian::little, "blob samples are little-endian floats");
    for (const std::int32_t bus : s.buses) {
        if (bus < 0 || static_cast<std::size_t>(bus) >= engine::Segment::kBusSlots) continue;
        const auto it = std::find(tap_bus_.begin(), tap_bus_.end(), bus);
        if (it == tap_bus_.end()) continue;
        const auto tap = static_cast<std::size_t>(it - tap_bus_.begin());
        if (applied < tap_routed_at_[tap]) continue;  // routed from the engine's next block
        const auto [ok, w] = seg->tap_read_latest(tap, tap_scratch_.data(), tap_scratch_.size());
        if (!ok) continue;
        osc::Blob blob;
        blob.bytes.resize(tap_scratch_.size() * 4);
        std::memcpy(blob.bytes.data(), tap_scratch_.data(), blob.bytes.size());
        reply(s.client, "/bus_tapStream.reply",
              {osc::Value(bus), osc::Value(static_cast<std::int64_t>(w)), osc::Value(std::move(blob))});
    }
}

void OscServer::pump_tap_streams() {
    if (tap_streams_.empty()) return;
    const double now = mono_secs();
    for (TapStream& s : tap_streams_) {
        if (s.next_due > now) continue;
        send_tap_snapshots(s);
        s.next_due = now + s.period_s;
    }
}

// ---- closed connections ------------------------------------------------------------------

void OscServer::prune_disconnected() {
    // Connections whose clients ended their sending side: each is finished
    // once the jobs submitted before its end have been answered.
    if (tcp_) {
        const auto ended = tcp_->take_ended();
        for (const std::uint64_t id : ended)
            pending_ends_.push_back(PendingSync{ClientId::tcp(id), nrt_submitted_, faust_submitted_, 0});
        if (!ended.empty()) resolve_syncs();
    }
    std::vector<ClientId> gone;
    if (tcp_)
        for (const std::uint64_t id : tcp_->take_closed()) gone.push_back(ClientId::tcp(id));
    if (ws_)
        for (const std::uint64_t id : ws_->take_closed()) gone.push_back(ClientId::ws(id));
    if (gone.empty()) return;
    const auto closed = [&gone](const ClientId& c) { return contains(gone, c); };
    std::erase_if(bus_streams_, [&](const BusStream& s) { return closed(s.client); });
    for (const std::int32_t b : drop_tap_streams([&](const TapStream& s) { return closed(s.client); }))
        release_bus(b);
    std::erase_if(notify_, closed);
    std::erase_if(pending_ends_, [&](const PendingSync& p) { return closed(p.client); });
    retune_timeout();
}

void OscServer::make_room() {
    const auto streams = [this](const ClientId& c) {
        const auto theirs = [&c](const auto& s) { return s.client == c; };
        return std::any_of(bus_streams_.begin(), bus_streams_.end(), theirs) ||
               std::any_of(tap_streams_.begin(), tap_streams_.end(), theirs);
    };
    if ((tcp_ && tcp_->closing() > 0) || (ws_ && ws_->closing() > 0)) return;  // a slot is coming free
    // The longest-silent connection without streams, and the longest-silent
    // one among those also off the notify list, which goes first.
    struct Pick {
        std::optional<ClientId> client;
        osctcp::TcpHub::Clock::time_point heard{};
        void offer(const ClientId& c, osctcp::TcpHub::Clock::time_point when) {
            if (client && when >= heard) return;
            client = c;
            heard = when;
        }
    };
    Pick quiet;       // neither notifications nor streams
    Pick notified;    // on the notify list, no streams
    const auto consider = [&](const auto& heard, ClientId (*client)(std::uint64_t)) {
        for (const auto& [id, when] : heard) {
            const ClientId c = client(id);
            if (streams(c)) continue;
            (contains(notify_, c) ? notified : quiet).offer(c, when);
        }
    };
    if (tcp_) consider(tcp_->heard(), &ClientId::tcp);
    if (ws_) consider(ws_->heard(), &ClientId::ws);
    const Pick& pick = quiet.client ? quiet : notified;
    if (!pick.client) return;
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
        osctcp::TcpHub::Clock::now() - pick.heard);
    const std::string why = " to make room for a new connection (silent for " + std::to_string(silent.count()) +
                            (quiet.client ? " ms, no notifications or streams)" : " ms, notified, no streams)");
    if (const auto* t = std::get_if<ClientId::Tcp>(&pick.client->v)) {
        TW_LOG_WARN(kTransportsTarget, "closing tcp client " + std::to_string(t->id) + why);
        tcp_->close(t->id);
    } else if (const auto* w = std::get_if<ClientId::Ws>(&pick.client->v)) {
        TW_LOG_WARN(kTransportsTarget, "closing ws client " + std::to_string(w->id) + why);
        ws_->close(w->id);
    }
}

// ---- UDP clients ---------------------------------------------------------------------

void OscServer::end_udp_streams(const SockAddr& peer) {
    const ClientId client = ClientId::udp(peer);
    const auto theirs = [&client](const auto& s) { return s.client == client; };
    const std::size_t had = bus_streams_.size() + tap_streams_.size();
    std::erase_if(bus_streams_, theirs);
    for (const std::int32_t b : drop_tap_streams(theirs)) release_bus(b);
    if (bus_streams_.size() + tap_streams_.size() == had) return;
    TW_LOG_DEBUG(kServerTarget, "ended the streams of " + peer.to_string() + ": its port is unreachable");
    retune_timeout();
}

void OscServer::heard_from(const SockAddr& peer) {
    if (bus_streams_.empty() && tap_streams_.empty()) return;
    double now = -1.0;  // read once, and only for a client that has a stream
    const auto touch = [&](auto& s) {
        const SockAddr* p = udp_peer(s.client);
        if (p == nullptr || !(*p == peer)) return;
        if (now < 0.0) now = mono_secs();
        s.heard = now;
    };
    for (BusStream& s : bus_streams_) touch(s);
    for (TapStream& s : tap_streams_) touch(s);
}

void OscServer::expire_udp_streams() {
    if (bus_streams_.empty() && tap_streams_.empty()) return;
    const double silence = std::chrono::duration<double>(kUdpStreamSilence).count();
    const double before = mono_secs() - silence;
    const auto silent = [before](const auto& s) { return udp_peer(s.client) != nullptr && s.heard < before; };
    const std::size_t had = bus_streams_.size() + tap_streams_.size();
    std::erase_if(bus_streams_, silent);
    for (const std::int32_t b : drop_tap_streams(silent)) release_bus(b);
    if (bus_streams_.size() + tap_streams_.size() != had) retune_timeout();
}

}  // namespace tarnweave::oscserver

// Scheduling at engine samples and the transport.
//
// "/sched_at" places a packet at an absolute frame of the engine's clock,
// "/sched_atTransport" at a frame of transport time (it runs only while the
// transport plays), "/sched_clear" empties both engine queues. The transport
// commands keep the server's transport record, tell the engine which group
// the transport governs and whether it runs, and tell the notify list.
//
// Every transport command that changes the engine pushes its engine command
// before it touches the record: when the command ring is full the client
// hears "command FIFO full" and the record still says what the engine does.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

constexpr const char* kSchedArgs = "expected (int64 sampleTarget, blob packet)";
constexpr const char* kNoTransport = "no transport defined";
constexpr const char* kFifoFull = "command FIFO full";

// Parent steps a governed-group walk takes at most.
constexpr std::size_t kMaxWalk = 8192;

struct SchedRequest {
    std::uint64_t target = 0;
    osc::Packet packet;
};

// (int or 64-bit int target >= 0, blob holding one OSC packet), checked in
// this order.
Result<SchedRequest> parse_sched_args(const std::vector<osc::Value>& args) {
    std::int64_t target = 0;
    if (args.empty()) return error(kSchedArgs);
    if (const auto* i = std::get_if<std::int32_t>(&args[0])) {
        target = *i;
    } else if (const auto* h = std::get_if<std::int64_t>(&args[0])) {
        target = *h;
    } else {
        return error(kSchedArgs);
    }
    if (target < 0) return error("sample target must be >= 0");
    const osc::Blob* blob = args.size() > 1 ? std::get_if<osc::Blob>(&args[1]) : nullptr;
    if (blob == nullptr) return error(kSchedArgs);
    auto packet = osc::decode_packet_bounded(blob->bytes);
    if (!packet.ok()) return error("bad packet blob: " + packet.error());
    return SchedRequest{static_cast<std::uint64_t>(target), std::move(packet.value())};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The node ids one engine command acts on, for the governed-group test.
// Transport, buffer, bus, tap, bundle and clear commands act on no node.
template <typename Fn>
void for_each_node(const engine::Cmd& cmd, Fn&& fn) {
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            namespace k = engine::cmd;
            if constexpr (std::is_same_v<T, k::AddSynth> || std::is_same_v<T, k::AddGroup>) {
                fn(c.target);
            } else if constexpr (std::is_same_v<T, k::Move>) {
                fn(c.id);
                fn(c.target);
            } else if constexpr (std::is_same_v<T, k::TransportRun> || std::is_same_v<T, k::TransportGroup> ||
                                 std::is_same_v<T, k::SetBuffer> || std::is_same_v<T, k::SetBus> ||
                                 std::is_same_v<T, k::SetTap> || std::is_same_v<T, k::Bundle> ||
                                 std::is_same_v<T, k::ClearSched>) {
                // no node
            } else {
                fn(c.id);
            }
        },
        cmd.v);
}

// The governed group and every node below it, as the mirror shows them now.
// Taken before a packet is translated: a free removes its node from the
// mirror at translation, after which no walk could find its parents.
std::unordered_set<std::int32_t> subtree_of(const translate::TreeMirror& mirror, std::int32_t group) {
    std::unordered_set<std::int32_t> ids{group};
    std::vector<std::int32_t> stack{group};
    while (!stack.empty()) {
        const std::int32_t id = stack.back();
        stack.pop_back();
        mirror.charge(1);
        const translate::MirrorNode* node = mirror.get(id);
        const auto* g = node != nullptr ? node->body.group() : nullptr;
        if (g == nullptr) continue;
        for (std::int32_t child : g->children)
            if (ids.insert(child).second) stack.push_back(child);
    }
    return ids;
}

bool touches_any(const engine::CmdList& cmds, const std::unordered_set<std::int32_t>& ids) {
    bool hit = false;
    for (const engine::Cmd& c : cmds) {
        for_each_node(c, [&](std::int32_t id) { hit = hit || ids.count(id) != 0; });
        if (hit) return true;
    }
    return false;
}

// The transport report: the record's fields (or their neutral values) and
// the engine's transport position clock.
std::vector<osc::Value> transport_report(const std::optional<TransportState>& t,
                                         std::uint64_t position_clock) {
    const bool have = t.has_value();
    return {
        osc::Value(have ? t->origin_sample : std::int64_t{0}),
        osc::Value(have ? t->tempo : 0.0),
        osc::Value(std::int32_t{have ? 1 : 0}),
        osc::Value(std::int32_t{have && t->playing ? 1 : 0}),
        osc::Value(have ? t->position : 0.0),
        osc::Value(have && t->group ? *t->group : std::int32_t{-1}),
        osc::Value(static_cast<std::int64_t>(position_clock)),
    };
}

}  // namespace

// ---- scheduling ------------------------------------------------------------------

void OscServer::translate_scheduled(const osc::Message& m, engine::CmdList& out, const ClientId& sender) {
    if (Status left = translator_.mirror().within_budget(); !left.ok()) {
        fail(sender, m.address, left.error());
        return;
    }
    const std::size_t mark = out.size();
    translator_.open_undo();
    Status st = ok_status();
    try {
        st = translator_.translate(m, out);
    } catch (const std::bad_alloc&) {
        st = error("out of memory for the request");
    }
    if (!st.ok()) {
        translator_.undo();
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end());
        fail(sender, m.address, st.error());
        return;
    }
    translator_.close_undo();
}

void OscServer::sched_leaves(const osc::Packet& packet, std::uint64_t target, engine::CmdList& out,
                             const ClientId& sender) {
    if (const auto* b = std::get_if<osc::Bundle>(&packet)) {
        // Inner time tags are ignored: everything lands on the one target.
        for (const osc::Packet& element : b->elements) sched_leaves(element, target, out, sender);
        return;
    }
    const auto& m = std::get<osc::Message>(packet);
    TW_LOG_TRACE(logging::kOscTarget,
                 m.address + " " + debug_args(m.args) + " (at sample " + std::to_string(target) + ")");
    translate_scheduled(m, out, sender);
}

bool OscServer::packet_targets_group(const engine::CmdList& cmds, std::int32_t group) const {
    const translate::TreeMirror& mirror = translator_.mirror();
    // Every node a walk passed without meeting the group is outside it, and
    // so is everything below it that is not the group: each node is climbed
    // past at most once, however many commands name nodes deep below it.
    std::unordered_set<std::int32_t> outside;
    std::vector<std::int32_t> path;
    bool hit = false;
    for (const engine::Cmd& c : cmds) {
        for_each_node(c, [&](std::int32_t id) {
            if (hit) return;
            path.clear();
            for (std::size_t step = 0; step <= kMaxWalk; ++step) {
                if (id == group) {
                    hit = true;
                    return;
                }
                // Only a walk that reached the top (or a node known to be
                // outside) tells about the nodes it passed.
                if (id == 0 || outside.count(id) != 0) {
                    outside.insert(path.begin(), path.end());
                    return;
                }
                mirror.charge(1);
                const translate::MirrorNode* node = mirror.get(id);
                if (node == nullptr) {
                    outside.insert(path.begin(), path.end());
                    return;
                }
                path.push_back(id);
                id = node->parent;
            }
        });
        if (hit) return true;
    }
    return false;
}

bool OscServer::sched_room(std::string_view address, const ClientId& sender) {
    if (!queue_has_room(1)) {
        refuse_full_queue(address, sender);
        return false;
    }
    if (Status room = bundle_room(sender); !room.ok()) {
        fail(sender, address, room.error());
        return false;
    }
    // The server thread is the ring's only writer and the audio thread only
    // adds room: with a free slot now, the bundle cannot be refused once
    // translated, so each message can stand or fall alone. A full ring
    // refuses the packet before anything of it is translated.
    if (cmd_slots() == 0) {
        fail(sender, address, kFifoFull);
        return false;
    }
    return true;
}

void OscServer::handle_sched_at(const osc::Message& msg, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/sched_at";
    auto req = parse_sched_args(msg.args);
    if (!req.ok()) {
        fail(sender, kAddress, req.error());
        return;
    }
    if (!sched_room(kAddress, sender)) return;
    // One undo level over the packet: a packet refused for want of room to
    // hold it leaves the translator's tables as they were.
    translator_.open_undo();
    engine::CmdList cmds;
    sched_leaves(req->packet, req->target, cmds, sender);
    if (cmds.empty()) {
        translator_.close_undo();
        return;
    }
    engine::cmd::Bundle timed{req->target, std::move(cmds)};
    if (Status held = hold_timed(timed, sender); !held.ok()) {
        translator_.undo();
        fail(sender, kAddress, held.error());
        return;
    }
    // Closed once the ring has it: memory running out on the way rolls it
    // back with the packet.
    if (send_cmd(std::move(timed))) {
        translator_.undo();
        fail(sender, kAddress, kFifoFull);
        return;
    }
    translator_.close_undo();
}

void OscServer::handle_sched_at_transport(const osc::Message& msg, const ClientId& sender) {
    static constexpr std::string_view kAddress = "/sched_atTransport";
    if (!transport_) {
        fail(sender, kAddress, kNoTransport);
        return;
    }
    if (!transport_->group) {
        fail(sender, kAddress, "no group bound");
        return;
    }
    const std::int32_t group = *transport_->group;
    auto req = parse_sched_args(msg.args);
    if (!req.ok()) {
        fail(sender, kAddress, req.error());
        return;
    }
    if (!sched_room(kAddress, sender)) return;
    const std::unordered_set<std::int32_t> governed = subtree_of(translator_.mirror(), group);
    // Translation writes the mirror and the id tables before the packet can
    // be judged; a refusal puts them back, so that nothing the engine never
    // got shows in the tree or holds an id. Each message's own log nests in
    // this one: a failing message is put back alone, the others stay until
    // the packet is judged.
    translator_.open_undo();
    engine::CmdList cmds;
    sched_leaves(req->packet, req->target, cmds, sender);
    if (cmds.empty()) {
        translator_.close_undo();
        return;
    }
    // Nodes the packet itself frees have left the mirror by now; they count
    // by where they were before it.
    if (!touches_any(cmds, governed) && !packet_targets_group(cmds, group)) {
        translator_.undo();
        fail(sender, kAddress, "packet is not governed by the transport");
        return;
    }
    // The origin clock may be one block old; the engine counts the bundle
    // from its own origin when it files it.
    const std::uint64_t origin = engine_.clocks().transport_origin.load(std::memory_order_acquire);
    const std::uint64_t at = saturating_add(req->target, origin);
    engine::cmd::Bundle timed{at, std::move(cmds)};
    if (Status held = hold_timed(timed, sender); !held.ok()) {
        translator_.undo();
        fail(sender, kAddress, held.error());
        return;
    }
    if (send_cmd(std::move(timed))) {
        translator_.undo();
        fail(sender, kAddress, kFifoFull);
        return;
    }
    translator_.close_undo();
    reply(sender, "/done", {osc::Value(std::string(kAddress))});
}

void OscServer::handle_sched_clear(const ClientId& sender) {
    static constexpr std::string_view kAddress = "/sched_clear";
    // Bundles that have come back by now ran: theirs stay.
    if (!translator_.undo_open()) collect_garbage();
    if (send_cmd(engine::cmd::ClearSched{})) {
        fail(sender, kAddress, kFifoFull);
        return;
    }
    forget_cleared_bundles();
    reply(sender, "/done", {osc::Value(std::string(kAddress))});
}

// ---- the transport ------------------------------------------------------------------

Status OscServer::handle_transport(osc::Args& args, const ClientId& sender) {
    auto origin = args.long_();
    if (!origin.ok()) return std::move(origin).take_error();
    auto tempo = args.double_();
    if (!tempo.ok()) return std::move(tempo).take_error();
    if (*origin < 0 || !(*tempo > 0.0)) return error("originSample must be >= 0 and tempo > 0");

    // Setting the transport stops it: the engine hears it first.
    if (transport_ && transport_->group && send_cmd(engine::cmd::TransportRun{0})) return error(kFifoFull);
    if (!transport_) transport_.emplace();
    transport_->origin_sample = *origin;
    transport_->tempo = *tempo;
    transport_->position = 0.0;
    transport_->playing = false;  // a governed group stays

    reply(sender, "/done", {osc::Value(std::string("/transport_set"))});
    broadcast_transport();
    return ok_status();
}

Status OscServer::handle_transport_play(osc::Args& args, const ClientId& sender) {
    if (!transport_) return error(kNoTransport);
    std::optional<double> position;
    if (!args.at_end()) {
        auto p = args.double_();
        if (!p.ok()) return std::move(p).take_error();
        position = *p;
    }
    if (transport_->group && send_cmd(engine::cmd::TransportRun{1})) return error(kFifoFull);
    if (position) transport_->position = *position;
    transport_->playing = true;

    reply(sender, "/done", {osc::Value(std::string("/transport_play"))});
    broadcast_transport();
    return ok_status();
}

void OscServer::handle_transport_stop(const ClientId& sender) {
    static constexpr std::string_view kAddress = "/transport_stop";
    if (!transport_) {
        fail(sender, kAddress, kNoTransport);
        return;
    }
    if (transport_->group && send_cmd(engine::cmd::TransportRun{0})) {
        fail(sender, kAddress, kFifoFull);
        return;
    }
    transport_->playing = false;

    reply(sender, "/done", {osc::Value(std::string(kAddress))});
    broadcast_transport();
}

Status OscServer::handle_transport_group(osc::Args& args, const ClientId& sender) {
    if (!transport_) return error(kNoTransport);
    auto id = args.int_();
    if (!id.ok()) return std::move(id).take_error();
    if (*id >= 0) {
        const translate::MirrorNode* node = translator_.mirror().get(*id);
        if (node == nullptr || !node->body.is_group()) return error("unknown group " + std::to_string(*id));
    }
    // The engine resumes the group it governed before and pauses the new
    // one while the transport is stopped; the record follows only once the
    // engine has the command.
    if (send_cmd(engine::cmd::TransportGroup{*id})) return error(kFifoFull);
    if (*id >= 0) {
        transport_->group = *id;
        transport_->group_token = translator_.holder_of(*id);
    } else {
        transport_->group.reset();
        transport_->group_token = nullptr;
    }

    reply(sender, "/done", {osc::Value(std::string("/transport_group"))});
    broadcast_transport();
    return ok_status();
}

Status OscServer::handle_transport_locate(osc::Args& args, const ClientId& sender) {
    if (!transport_) return error(kNoTransport);
    auto position = args.double_();
    if (!position.ok()) return std::move(position).take_error();
    transport_->position = *position;

    reply(sender, "/done", {osc::Value(std::string("/transport_locate"))});
    broadcast_transport();
    return ok_status();
}

void OscServer::handle_transport_query(const ClientId& sender) {
    reply(sender, "/transport_query.reply",
          transport_report(transport_, engine_.clocks().transport_pos.load(std::memory_order_acquire)));
}

void OscServer::broadcast_transport() {
    notify_all("/transport_query.reply",
               transport_report(transport_, engine_.clocks().transport_pos.load(std::memory_order_acquire)));
}

}  // namespace tarnweave::oscserver

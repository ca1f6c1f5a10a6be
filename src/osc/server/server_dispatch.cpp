// The command table, dispatch, replies and the translator path.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <string_view>
#include <utility>

#include "core/format.hpp"
#include "core/osc_peek.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"
#include "src/osc/translate/buffers.hpp"

namespace tarnweave::oscserver {

namespace {

std::string render_value(const osc::Value& v);

struct RenderValue {
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(float f) const { return fmt::shortest(f); }
    std::string operator()(const std::string& s) const { return fmt::quoted(s); }
    std::string operator()(const osc::Blob& b) const {
        return "blob(" + std::to_string(b.bytes.size()) + " bytes)";
    }
    std::string operator()(const osc::TimeTag& t) const {
        return "timetag(" + std::to_string(t.seconds) + ", " + std::to_string(t.fraction) + ")";
    }
    std::string operator()(std::int64_t h) const { return std::to_string(h) + "i64"; }
    std::string operator()(double d) const { return fmt::shortest(d) + "f64"; }
    std::string operator()(const osc::Char& c) const { return "char(" + std::to_string(int(c.c)) + ")"; }
    std::string operator()(const osc::Colour& c) const {
        char buf[32];
        std::snprintf(buf, sizeof buf, "rgba(%u, %u, %u, %u)", c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]);
        return buf;
    }
    std::string operator()(const osc::MidiMsg& m) const {
        char buf[32];
        std::snprintf(buf, sizeof buf, "midi(%02x %02x %02x %02x)", m.bytes[0], m.bytes[1], m.bytes[2],
                      m.bytes[3]);
        return buf;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const osc::Array& a) const { return debug_args(a.items); }
    std::string operator()(const osc::Nil&) const { return "nil"; }
    std::string operator()(const osc::Inf&) const { return "inf"; }
};

std::string render_value(const osc::Value& v) {
    return std::visit(RenderValue{}, v);
}

}  // namespace

std::string debug_args(std::span<const osc::Value> args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += render_value(args[i]);
    }
    out += "]";
    return out;
}

// ---- the command table ------------------------------------------------------

// A handler gets the server, the matched address, the whole message and the
// sender; entries whose handler reads arguments build the cursor here.
using Handler = Status (*)(OscServer&, std::string_view, const osc::Message&, const ClientId&);

struct Command {
    std::string_view address;
    Handler handler;
};

struct CommandTable {
    // Handlers that read (args, sender) and return their errors.
#define TW_ARGS_SENDER(method)                                                               \
    [](OscServer& s, std::string_view, const osc::Message& m, const ClientId& c) -> Status { \
        osc::Args a(m.args);                                                                 \
        return s.method(a, c);                                                               \
    }
    // Handlers that read (args) only.
#define TW_ARGS(method)                                                                    \
    [](OscServer& s, std::string_view, const osc::Message& m, const ClientId&) -> Status { \
        osc::Args a(m.args);                                                               \
        return s.method(a);                                                                \
    }
    // Handlers that take the message and the sender and report their own failures.
#define TW_MSG_SENDER(method)                                                                \
    [](OscServer& s, std::string_view, const osc::Message& m, const ClientId& c) -> Status { \
        s.method(m, c);                                                                      \
        return ok_status();                                                                  \
    }
    // Handlers that take only the sender.
#define TW_SENDER(method)                                                                  \
    [](OscServer& s, std::string_view, const osc::Message&, const ClientId& c) -> Status { \
        s.method(c);                                                                       \
        return ok_status();                                                                \
    }

    static Status buffer_job(OscServer& s, std::string_view address, const osc::Message& m,
                             const ClientId& c) {
        s.handle_buffer_cmd(address, m, c);
        return ok_status();
    }
    static Status translated(OscServer& s, std::string_view, const osc::Message& m, const ClientId& c) {
        s.handle_via_translate(m, c);
        return ok_status();
    }
    static Status synth_get(OscServer& s, std::string_view address, const osc::Message& m,
                            const ClientId& c) {
        osc::Args a(m.args);
        return s.handle_synth_get(a, c, address.ends_with("Range"));
    }

    // The MIDI binding commands store the bindings afterwards, whether they
    // succeeded or not.
    static Status midi_binding(OscServer& s, std::string_view address, const osc::Message& m,
                               const ClientId& c) {
        s.handle_via_translate(m, c);
        s.persist_bindings(address);
        return ok_status();
    }

    // Sorted by address in ascending byte order.
    static constexpr std::array<Command, 79> entries{{
        {"/buffer_alloc", buffer_job},
        {"/buffer_allocRead", buffer_job},
        {"/buffer_close", TW_ARGS_SENDER(handle_buffer_close)},
        {"/buffer_export", TW_ARGS_SENDER(handle_buffer_export)},
        {"/buffer_free", buffer_job},
        {"/buffer_gen", TW_MSG_SENDER(handle_buffer_gen)},
        {"/buffer_get", TW_ARGS_SENDER(handle_buffer_get)},
        {"/buffer_getRange", TW_ARGS_SENDER(handle_buffer_get_range)},
        {"/buffer_query", TW_ARGS_SENDER(handle_buffer_query)},
        {"/buffer_read", buffer_job},
        {"/buffer_write", buffer_job},
        {"/buffer_zero", buffer_job},
        {"/bus_fill", TW_ARGS(handle_bus_fill)},
        {"/bus_get", TW_ARGS_SENDER(handle_bus_get)},
        {"/bus_getRange", TW_ARGS_SENDER(handle_bus_get_range)},
        {"/bus_set", TW_ARGS(handle_bus_set)},
        {"/bus_setRange", TW_ARGS(handle_bus_set_range)},
        {"/bus_stream", TW_MSG_SENDER(handle_bus_stream)},
        {"/bus_tap", TW_MSG_SENDER(handle_bus_tap)},
        {"/bus_tapStream", TW_MSG_SENDER(handle_bus_tap_stream)},
        {"/clock_query", TW_SENDER(handle_clock_query)},
        {"/def_free", TW_MSG_SENDER(handle_def_free)},
        {"/def_load", TW_ARGS_SENDER(handle_def_load)},
        {"/def_loadDir", TW_ARGS_SENDER(handle_def_load_dir)},
        {"/def_query", TW_ARGS_SENDER(handle_def_query)},
        {"/def_send", TW_ARGS_SENDER(handle_def_send)},
        {"/graph_new", translated},
        {"/graph_newVoice", translated},
        {"/group_deepFree", translated},
        {"/group_dumpGraph", TW_ARGS_SENDER(handle_group_dump_graph)},
        {"/group_freeAll", translated},
        {"/group_head", translated},
        {"/group_name", translated},
        {"/group_new", translated},
        {"/group_parallel", translated},
        {"/group_query", TW_ARGS_SENDER(handle_group_query)},
        {"/group_queryTree", TW_ARGS_SENDER(handle_group_query_tree)},
        {"/group_sortMode", translated},
        {"/group_tail", translated},
        {"/midi_bind", midi_binding},
        {"/midi_map", midi_binding},
        {"/midi_unbind", midi_binding},
        {"/node_after", translated},
        {"/node_before", translated},
        {"/node_fill", translated},
        {"/node_free", translated},
        {"/node_map", translated},
        {"/node_mapAudio", translated},
        {"/node_mapAudioRange", translated},
        {"/node_mapRange", translated},
        {"/node_order", translated},
        {"/node_query", TW_ARGS_SENDER(handle_node_query)},
        {"/node_run", translated},
        {"/node_set", translated},
        {"/node_setRange", translated},
        {"/node_trace", TW_ARGS(handle_node_trace)},
        {"/node_ugenCmd", translated},
        {"/sched_at", TW_MSG_SENDER(handle_sched_at)},
        {"/sched_atTransport", TW_MSG_SENDER(handle_sched_at_transport)},
        {"/sched_clear", TW_SENDER(handle_sched_clear)},
        {"/server_cmd", TW_ARGS_SENDER(handle_server_cmd)},
        {"/server_dumpOsc", TW_MSG_SENDER(handle_server_dump_osc)},
        {"/server_errorMode", TW_ARGS(handle_server_error_mode)},
        {"/server_notify", TW_MSG_SENDER(handle_server_notify)},
        {"/server_query", TW_SENDER(send_server_query)},
        {"/server_status", TW_SENDER(send_server_status)},
        {"/server_sync", TW_MSG_SENDER(handle_server_sync)},
        {"/server_verbosity", TW_MSG_SENDER(handle_server_verbosity)},
        {"/synth_forgetId", TW_ARGS_SENDER(handle_synth_forget_id)},
        {"/synth_get", synth_get},
        {"/synth_getRange", synth_get},
        {"/synth_new", translated},
        {"/transport_group", TW_ARGS_SENDER(handle_transport_group)},
        {"/transport_locate", TW_ARGS_SENDER(handle_transport_locate)},
        {"/transport_play", TW_ARGS_SENDER(handle_transport_play)},
        {"/transport_query", TW_SENDER(handle_transport_query)},
        {"/transport_set", TW_ARGS_SENDER(handle_transport)},
        {"/transport_stop", TW_SENDER(handle_transport_stop)},
        {"/ugen_query", TW_ARGS_SENDER(handle_ugen_query)},
    }};

#undef TW_ARGS_SENDER
#undef TW_ARGS
#undef TW_MSG_SENDER
#undef TW_SENDER

    static constexpr bool sorted() {
        for (std::size_t i = 1; i < entries.size(); ++i)
            if (!(entries[i - 1].address < entries[i].address)) return false;
        return true;
    }

    // The last entry not greater than the address, then an exact comparison.
    static const Command* find(std::string_view address) noexcept {
        auto it = std::upper_bound(entries.begin(), entries.end(), address,
                                   [](std::string_view a, const Command& c) { return a < c.address; });
        if (it == entries.begin()) return nullptr;
        --it;
        return it->address == address ? &*it : nullptr;
    }
};

static_assert(CommandTable::sorted(), "the command table must stay sorted by address");

std::span<const std::string_view> command_addresses() noexcept {
    static constexpr auto kAddresses = [] {
        std::array<std::string_view, CommandTable::entries.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = CommandTable::entries[i].address;
        return out;
    }();
    return kAddresses;
}

// ---- dispatch ---------------------------------------------------------------------

bool OscServer::handle_packet(const osc::Packet& packet, const ClientId& sender) {
    if (const auto* b = std::get_if<osc::Bundle>(&packet)) return handle_bundle(*b, sender);
    return handle_message(std::get<osc::Message>(packet), sender);
}

bool OscServer::handle_client_packet(const osc::Packet& packet, const ClientId& sender) {
    struct Budget {
        OscServer& server;
        ~Budget() {
            server.translator_.mirror().end_budget();
            server.in_client_packet_ = false;
        }
    } budget{*this};
    translator_.mirror().set_budget(kMaxPacketVisits);
    def_reads_ = {};
    in_client_packet_ = true;
    return handle_packet(packet, sender);
}

bool OscServer::handle_message(const osc::Message& msg, const ClientId& sender) {
    if (!in_client_packet_) def_reads_ = {};
    TW_LOG_TRACE(logging::kOscTarget, msg.address + " " + debug_args(msg.args));
    if (msg.address == "/server_quit") {
        reply(sender, "/done", {osc::Value(std::string("/server_quit"))});
        return true;
    }
    const Command* cmd = CommandTable::find(msg.address);
    if (cmd == nullptr) {
        fail(sender, msg.address, "unknown command");
        return false;
    }
    if (Status left = translator_.mirror().within_budget(); !left.ok()) {
        fail(sender, msg.address, left.error());
        return false;
    }
    // The memory a request needs may not be had: the request alone fails,
    // and what the translator had done of it is undone, whatever the
    // packet around it still holds.
    Status st = ok_status();
    contained(&sender, msg.address, kRequestOutOfMemory,
              [&] { st = cmd->handler(*this, cmd->address, msg, sender); });
    if (!st.ok()) fail(sender, msg.address, st.error());
    return false;
}

// The refusal of a message that makes at least `least` engine commands, more
// than the ring's `capacity`.
static std::string too_large_for_ring(std::size_t least, std::size_t capacity) {
    return "command too large: at least " + std::to_string(least) + " engine commands, the command FIFO holds " +
           std::to_string(capacity);
}

// The fewest engine commands a node command of `arguments` arguments makes
// when it succeeds: one per group of arguments (0 for other commands).
static std::size_t least_engine_commands(std::string_view address, std::size_t arguments) {
    static constexpr std::pair<std::string_view, std::size_t> kPerCommand[] = {
        {"/group_new", 4},  // (id, action, target[, name])
        {"/node_free", 1},   {"/group_freeAll", 1}, {"/group_deepFree", 1}, {"/node_run", 2},
        {"/node_before", 2}, {"/node_after", 2},    {"/group_head", 2},     {"/group_tail", 2},
    };
    for (const auto& [name, per] : kPerCommand)
        if (address == name) return arguments / per;
    if (address == "/node_order") return arguments > 2 ? arguments - 2 : 0;
    return 0;
}

bool OscServer::refuse_early(std::span<const std::uint8_t> bytes, const ClientId& sender) {
    if (bytes.size() < kEarlyRefusalBytes) return false;
    // The bufnum and command name of "/buffer_gen", the node of "/node_set".
    const std::optional<osc::MessageHead> head = osc::peek_message(bytes, 2);
    if (!head || head->address == "/server_quit") return false;
    // The checks below look at the first arguments' kinds and numbers, never
    // at their text: a string stands there empty.
    std::vector<osc::Value> first;
    for (const osc::HeadArg& a : head->args) first.push_back(a.shape());
    std::optional<std::string> text;
    if (CommandTable::find(head->address) == nullptr) {
        text = "unknown command";
    } else if (head->address == "/buffer_gen") {
        if (Status st = translate::buffers::check_gen_target(first, translator_.buffers()); !st.ok())
            text = st.error();
    } else if (head->address == "/node_set") {
        text = translator_.node_set_refusal(first);
    } else if (head->address == "/node_query" || head->address == "/group_query" ||
               head->address == "/def_query" || head->address == "/ugen_query") {
        if (Status st = check_reply_count(head->arg_count); !st.ok()) text = st.error();
    } else if (const std::size_t least = least_engine_commands(head->address, head->arg_count);
               least > engine_.cmd_capacity()) {
        // Translating it all would only find it too large for the ring.
        text = too_large_for_ring(least, engine_.cmd_capacity());
    }
    if (!text) return false;
    // A malformed packet is left to the decoder, which reports it as such.
    if (!osc::check_packet_bounded(bytes).ok()) return false;
    TW_LOG_TRACE(logging::kOscTarget,
                 std::string(head->address) + " (refused before its arguments were decoded)");
    fail(sender, head->address, *text);
    return true;
}

bool OscServer::refuse_argument_count(std::span<const std::uint8_t> bytes, const ClientId& sender) {
    // Every argument counted is a tag byte of the packet; every part past
    // the first takes 8 bytes of it (its size and at least 4 of its own).
    if (bytes.size() <= std::min(kMaxPacketArguments, 8 * kMaxPacketParts)) return false;
    static constexpr std::string_view kCarriers[] = {"/sched_at", "/sched_atTransport"};
    const osc::PacketTally n = osc::tally_packet(bytes, kCarriers);
    if (n.arguments <= kMaxPacketArguments && n.parts <= kMaxPacketParts) return false;
    // Only a message whose address reads cleanly has counted arguments.
    std::string_view address = "#bundle";
    if (bytes[0] == '/') {
        const std::optional<osc::MessageHead> head = osc::peek_message(bytes, 0);
        if (head) address = head->address;
    }
    TW_LOG_TRACE(logging::kOscTarget, std::string(address) + " (refused before its arguments were decoded)");
    if (n.arguments > kMaxPacketArguments)
        fail(sender, address,
             "too many arguments: " + std::to_string(n.arguments) + " (at most " +
                 std::to_string(kMaxPacketArguments) + " per packet)");
    else
        fail(sender, address,
             "too many messages: " + std::to_string(n.parts) + " messages and bundles (at most " +
                 std::to_string(kMaxPacketParts) + " per packet)");
    return true;
}

Status check_reply_count(std::size_t arguments) {
    if (arguments <= kMaxRepliesPerMessage) return ok_status();
    return error("too many arguments: " + std::to_string(arguments) + " (at most " +
                 std::to_string(kMaxRepliesPerMessage) + " per message, one reply each)");
}

// ---- replies ------------------------------------------------------------------------

// A reply is written whole or not at all: one that memory does not suffice
// to build is dropped with a warning, and what it answers stands as done.
void OscServer::reply(const ClientId& to, std::string_view address, std::vector<osc::Value> args) {
    std::vector<std::uint8_t> bytes;
    // "/done" and "/fail" name the request they answer first.
    std::string command;
    const bool built = contained(nullptr, address, "out of memory for the reply: not sent", [&] {
        if ((address == "/done" || address == "/fail") && !args.empty())
            if (const auto* named = std::get_if<std::string>(&args.front())) command = *named;
        osc::Message m;
        m.address = std::string(address);
        m.args = std::move(args);
        bytes = osc::encode_message(m);
        return true;
    });
    if (!built) return;
    contained(nullptr, address, "out of memory for the reply: not sent",
              [&] { send_reply_bytes(to, address, bytes, command); });
}

void OscServer::fail(const ClientId& to, std::string_view address, std::string_view text) {
    // Like every reply, a failure memory does not suffice to write is
    // dropped; its log line is had apart, so that a line that cannot be
    // written never costs the client its answer.
    contained(nullptr, address, "out of memory for the reply: not sent",
              [&] { reply(to, "/fail", {osc::Value(std::string(address)), osc::Value(std::string(text))}); });
    contained(nullptr, address, "out of memory for the failure's log line", [&] {
        log_failure(address, text);
        note_held_refusal(text);
    });
}

void OscServer::log_failure(std::string_view address, std::string_view text) {
    if (!error_log_) return;
    // Failures come in floods (a full command ring, a client repeating a
    // bad request): their lines are rate-limited, a full ring apart.
    std::string line = "FAILURE " + std::string(address) + ": " + std::string(text);
    warn_limited(text == "command FIFO full" ? fifo_full_warning_ : failure_warning_, std::move(line));
}

void OscServer::notify_all(std::string_view address, const std::vector<osc::Value>& args) {
    if (notify_.empty()) return;
    // Copy: a reply may in principle change the list (a transport closing).
    const std::vector<ClientId> targets = notify_;
    for (const ClientId& c : targets) reply(c, address, args);
}

// ---- the translator path ----------------------------------------------------------------

std::size_t OscServer::cmd_slots() const noexcept {
    const std::size_t room = engine_.cmd_room();
    return room > held_slots_ ? room - held_slots_ : 0;
}

std::optional<engine::Cmd> OscServer::send_cmd(engine::Cmd cmd) {
    if (held_slots_ > 0 && cmd_slots() == 0) return cmd;
    const std::size_t tag = cmd.tag();
    const std::uint64_t serial = before_push(cmd);
    auto back = engine_.send(std::move(cmd));
    if (!back) {
        ++cmds_pushed_;
        if (tag == 16) ++bundles_in_flight_;
        // Every bundle still in flight comes back before anything pushed
        // after this clear, either run, refused or discarded by the clear.
        if (tag == 17) cleared_window_ = bundles_in_flight_;
    }
    after_push(tag, serial, !back);
    return back;
}

void OscServer::prepare_send(const engine::CmdList& cmds) {
    translator_.note_sending(cmds);
}

void OscServer::push_prepared(engine::CmdList& cmds) {
    // The server thread is the ring's only writer and the audio thread only
    // ever adds room: every push after the caller's check succeeds.
    for (engine::Cmd& c : cmds) {
        assert(c.tag() != 16 && c.tag() != 17 && "timed bundles and clears go through send_cmd");
        [[maybe_unused]] const bool pushed = !engine_.send(std::move(c)).has_value();
        assert(pushed && "the command ring had room for the whole message");
        ++cmds_pushed_;
    }
    translator_.note_sent();
}

void OscServer::handle_via_translate(const osc::Message& msg, const ClientId& sender) {
    // All or nothing: a message that fails, in the translator or for want of
    // room in the command ring, leaves the translator's tables as they were
    // before it (the undo log), and the engine gets none of its commands. A
    // "/fail" then means that nothing of the message happened, and a retry
    // with the same ids starts afresh.
    // The fewest commands it can make already find no room: nothing of it
    // is translated (a deep free walks the whole subtree first, a move
    // climbs the tree above its target).
    if (const std::size_t least = least_engine_commands(msg.address, msg.args.size()); least > cmd_slots()) {
        fail(sender, msg.address,
             least > engine_.cmd_capacity() ? too_large_for_ring(least, engine_.cmd_capacity())
                                            : std::string("command FIFO full"));
        return;
    }
    engine::CmdList cmds;
    translator_.open_undo();
    // Memory that runs out in here is the boundary's (handle_message): it
    // rolls back the level opened here.
    Status st = translator_.translate(msg, cmds);
    if (st.ok()) st = room_for(cmds.size());
    if (!st.ok()) {
        translator_.undo();
        fail(sender, msg.address, st.error());
        return;
    }
    // The level stays open while the sending is noted: memory that runs out
    // there rolls the message back whole.
    prepare_send(cmds);
    translator_.close_undo();
    push_prepared(cmds);
}

Status OscServer::room_for(std::size_t commands) const {
    const std::size_t capacity = engine_.cmd_capacity();
    if (commands > capacity) {
        return error("command too large: " + std::to_string(commands) +
                     " engine commands, the command FIFO holds " + std::to_string(capacity));
    }
    if (commands > cmd_slots()) return error("command FIFO full");
    return ok_status();
}

// ---- commands handled here ----------------------------------------------------------------

Status OscServer::handle_node_query(osc::Args& args, const ClientId& sender) {
    if (Status st = check_reply_count(args.size()); !st.ok()) return st;
    while (!args.at_end()) {
        auto id = args.int_();
        if (!id.ok()) return std::move(id).take_error();
        reply(sender, "/node_query.reply", translator_.node_info(*id));
    }
    return ok_status();
}

Status OscServer::handle_server_error_mode(osc::Args& args) {
    auto v = args.int_();
    if (!v.ok()) return std::move(v).take_error();
    error_log_ = *v != 0;
    return ok_status();
}

}  // namespace tarnweave::oscserver

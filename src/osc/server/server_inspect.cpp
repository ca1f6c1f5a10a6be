// Node, group and synth inspection: "/synth_get", "/synth_getRange",
// "/node_trace", "/group_query", "/group_queryTree", "/group_dumpGraph" and
// "/synth_forgetId".
//
// Every answer comes from the translator's node-definition table and tree
// mirror on the server thread, never from the audio thread, so it reflects
// every command translated so far, applied by the engine or not. None of
// these handlers changes any state. A control value is the mirror's: the
// last value set through a command, not one produced by a control mapping.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/format.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

std::string diagnostic(const osc::Value& v);

// An argument as the diagnostics show it: the OSC type name with the value in
// parentheses ("Int(7)", "String(\"freq\")", "Nil").
struct Diagnostic {
    std::string operator()(std::int32_t i) const { return "Int(" + std::to_string(i) + ")"; }
    std::string operator()(float f) const { return "Float(" + fmt::shortest(f) + ")"; }
    std::string operator()(const std::string& s) const { return "String(" + fmt::quoted(s) + ")"; }
    std::string operator()(const osc::Blob& b) const {
        std::string out = "Blob([";
        for (std::size_t i = 0; i < b.bytes.size(); ++i) {
            if (i) out += ", ";
            out += std::to_string(b.bytes[i]);
        }
        return out + "])";
    }
    std::string operator()(const osc::TimeTag& t) const {
        return "Time(" + std::to_string(t.seconds) + ", " + std::to_string(t.fraction) + ")";
    }
    std::string operator()(std::int64_t h) const { return "Long(" + std::to_string(h) + ")"; }
    std::string operator()(double d) const { return "Double(" + fmt::shortest(d) + ")"; }
    std::string operator()(const osc::Char& c) const {
        return "Char(" + fmt::quoted(std::string_view(&c.c, 1)) + ")";
    }
    std::string operator()(const osc::Colour& c) const {
        char buf[48];
        std::snprintf(buf, sizeof buf, "Color(%u, %u, %u, %u)", c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]);
        return buf;
    }
    std::string operator()(const osc::MidiMsg& m) const {
        char buf[48];
        std::snprintf(buf, sizeof buf, "Midi(%u, %u, %u, %u)", m.bytes[0], m.bytes[1], m.bytes[2],
                      m.bytes[3]);
        return buf;
    }
    std::string operator()(bool b) const { return b ? "Bool(true)" : "Bool(false)"; }
    std::string operator()(const osc::Array& a) const {
        std::string out = "Array([";
        for (std::size_t i = 0; i < a.items.size(); ++i) {
            if (i) out += ", ";
            out += diagnostic(a.items[i]);
        }
        return out + "])";
    }
    std::string operator()(const osc::Nil&) const { return "Nil"; }
    std::string operator()(const osc::Inf&) const { return "Inf"; }
};

std::string diagnostic(const osc::Value& v) {
    return std::visit(Diagnostic{}, v);
}

std::string not_found(std::int32_t id) {
    return "synth " + std::to_string(id) + " not found";
}

std::string out_of_range(std::uint64_t index) {
    return "control index " + std::to_string(index) + " out of range";
}

// The control index the next argument names for this definition.
Result<std::uint32_t> read_control_key(osc::Args& args, const translate::NodeDef& def) {
    const osc::Value* v = args.peek();
    if (v == nullptr) return error("unknown control");  // callers only ask while arguments remain
    args.skip();
    auto index = translate::control_key(*v, def);
    if (!index) return error("unknown control " + diagnostic(*v));
    return *index;
}

template <typename T, typename Show>
std::string bracketed(const std::vector<T>& items, Show show) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += show(items[i]);
    }
    return out + "]";
}

}  // namespace

Status OscServer::handle_synth_get(osc::Args& args, const ClientId& sender, bool range) {
    auto id = args.int_();
    if (!id.ok()) return std::move(id).take_error();
    const translate::NodeDef* found = translator_.node_def(*id);
    if (found == nullptr) return error(not_found(*id));
    // A shared reference, so the definition stays alive however the tables
    // change (they do not while this runs, but the reply must not depend on it).
    const translate::NodeDef def = *found;
    const translate::MirrorNode* node = translator_.mirror().get(*id);
    const translate::MirrorBody::Synth* synth = node ? node->body.synth() : nullptr;
    if (synth == nullptr) return error("node " + std::to_string(*id) + " is not a synth");
    const std::vector<float>& controls = synth->controls;

    // Both passes read the arguments alike: the first checks them and counts
    // the reply's values, the second writes them straight to its bytes (a
    // request at the frame ceiling asks for millions of values).
    const osc::Args from = args;
    const auto walk = [&](auto&& put_int, auto&& put_float) -> Status {
        osc::Args a = from;
        while (!a.at_end()) {
            auto index = read_control_key(a, def);
            if (!index.ok()) return std::move(index).take_error();
            if (!range) {
                put_int(static_cast<std::int32_t>(*index));
                if (*index >= controls.size()) return error(out_of_range(*index));
                put_float(controls[*index]);
                continue;
            }
            auto count = a.int_();
            if (!count.ok()) return std::move(count).take_error();
            if (*count < 0) return error("numControls must be >= 0");
            put_int(static_cast<std::int32_t>(*index));
            put_int(*count);
            // The loop ends at the first index past the controls, so a large
            // count costs no more than the controls that exist.
            for (std::uint64_t i = *index; i < std::uint64_t{*index} + static_cast<std::uint64_t>(*count); ++i) {
                if (i >= controls.size()) return error(out_of_range(i));
                put_float(controls[i]);
            }
        }
        return ok_status();
    };
    std::uint64_t nargs = 1;
    const auto count_one = [&nargs](auto) { ++nargs; };
    if (Status st = walk(count_one, count_one); !st.ok()) return st;
    FourByteReply out("/node_set", nargs);
    out.i(*id);
    (void)walk([&out](std::int32_t v) { out.i(v); }, [&out](float v) { out.f(v); });
    send_reply_bytes(sender, "/node_set", out.bytes(), range ? "/synth_getRange" : "/synth_get");
    return ok_status();
}

Status OscServer::handle_node_trace(osc::Args& args) {
    while (!args.at_end()) {
        auto id = args.int_();
        if (!id.ok()) return std::move(id).take_error();
        const translate::MirrorNode* node = translator_.mirror().get(*id);
        // The lines are formatted only when the filter lets INFO through.
        if (node == nullptr) {
            TW_LOG_INFO(logging::kOscTarget, "/node_trace node " + std::to_string(*id) + " not found");
        } else if (const auto* s = node->body.synth()) {
            TW_LOG_INFO(logging::kOscTarget,
                        "/node_trace node " + std::to_string(*id) + " synth " + fmt::quoted(s->def_name) +
                            " controls " + bracketed(s->controls, [](float v) { return fmt::shortest(v); }));
        } else if (const auto* g = node->body.group()) {
            TW_LOG_INFO(logging::kOscTarget,
                        "/node_trace node " + std::to_string(*id) + " group children " +
                            bracketed(g->children.to_vector(), [](std::int32_t c) { return std::to_string(c); }));
        }
    }
    return ok_status();
}

Status OscServer::handle_group_query(osc::Args& args, const ClientId& sender) {
    if (Status st = check_reply_count(args.size()); !st.ok()) return st;
    while (!args.at_end()) {
        auto path = args.str();
        if (!path.ok()) return std::move(path).take_error();
        // A path is walked a group at a time: one message of long paths
        // down a deep tree is bounded like a packet of many messages.
        if (Status left = translator_.mirror().within_budget(); !left.ok()) return left;
        const std::optional<std::int32_t> id = translator_.mirror().resolve_path(*path);
        reply(sender, "/group_query.reply", {osc::Value(std::string(*path)), osc::Value(id.value_or(-1))});
    }
    return ok_status();
}

Status OscServer::handle_group_query_tree(osc::Args& args, const ClientId& sender) {
    std::int32_t group = 0;
    std::int32_t level = 0;
    if (!args.at_end()) {
        auto g = args.int_();
        if (!g.ok()) return std::move(g).take_error();
        group = *g;
    }
    if (!args.at_end()) {
        auto l = args.int_();
        if (!l.ok()) return std::move(l).take_error();
        level = std::clamp(*l, 0, 2);
    }
    // The reply grows with the tree: none is built for a client that can
    // no longer be sent one.
    if (!reachable(sender)) return ok_status();
    auto payload = translator_.query_tree(group, level);
    if (!payload.ok()) return std::move(payload).take_error();
    reply(sender, "/group_queryTree.reply", std::move(payload).value());
    return ok_status();
}

Status OscServer::handle_group_dump_graph(osc::Args& args, const ClientId& sender) {
    std::int32_t group = 0;
    if (!args.at_end()) {
        auto g = args.int_();
        if (!g.ok()) return std::move(g).take_error();
        group = *g;
    }
    if (!reachable(sender)) return ok_status();
    auto text = translator_.dump_graph(group);
    if (!text.ok()) return std::move(text).take_error();
    reply(sender, "/group_dumpGraph.reply", {osc::Value(group), osc::Value(std::move(text).value())});
    return ok_status();
}

Status OscServer::handle_synth_forget_id(osc::Args& args, const ClientId& sender) {
    if (args.at_end()) return error("expected node IDs");
    std::vector<std::int32_t> ids;
    ids.reserve(args.size());
    while (!args.at_end()) {
        auto id = args.int_();
        if (!id.ok()) return std::move(id).take_error();
        ids.push_back(*id);
    }
    for (std::int32_t id : ids)
        if (translator_.node_def(id) == nullptr) return error(not_found(id));
    // Only a check: the ids, their definitions and mirror entries stay.
    reply(sender, "/done", {osc::Value(std::string("/synth_forgetId"))});
    return ok_status();
}

}  // namespace tarnweave::oscserver

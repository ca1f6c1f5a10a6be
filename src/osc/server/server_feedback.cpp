// Engine feedback: what the audio thread hands back (garbage, node events,
// UGen replies) is dropped here, on the server thread, the translator's
// bookkeeping follows the engine, and clients on the notify list hear about it.
#include <algorithm>
#include <span>
#include <string>

#include "core/format.hpp"
#include "src/logging/logging.hpp"
#include "src/osc/server/server.hpp"

namespace tarnweave::oscserver {

namespace {

// Gives one node id back to the registry whose range holds it: the
// automatic ids, else the MIDI voice ids (client ids are left alone).
void release_id(translate::CmdTranslator& translator, std::int32_t id) {
    Registry& auto_ids = translator.auto_ids();
    const std::int64_t v = id;
    const bool in_range =
        auto_ids.is_counter()
            ? v >= auto_ids.base()
            : v >= auto_ids.base() && static_cast<std::uint64_t>(v - auto_ids.base()) < auto_ids.capacity();
    if (in_range)
        (void)auto_ids.release(v, 1);
    else
        translator.midi_node_ended(id);
}

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// The stored address or label when it is valid UTF-8, else the empty string.
std::string reply_text(const dsp::ReplyMsg& r) {
    const std::size_t len = std::min<std::size_t>(r.address_len, sizeof r.address);
    std::string_view s(r.address, len);
    return valid_utf8(s) ? std::string(s) : std::string();
}

}  // namespace

void OscServer::notify_trigger(std::int32_t node, std::int32_t trigger, float value) {
    notify_all("/node_trigger", {osc::Value(node), osc::Value(trigger), osc::Value(value)});
}

void OscServer::collect_garbage() {
    // The engine hands a node's remains back before its end event, so the
    // events taken here have theirs among the garbage drained next, even
    // while a block is freeing nodes on the other thread: the mirror has let
    // go of a node (and kept a group's name for its end notification) before
    // a client hears that it ended. Events that come in meanwhile wait for
    // the next call.
    // Bodies kept for synths the packets before this call did not send.
    translator_.drop_unsent_bypassed();
    take_events();

    // Garbage next; each record is dropped before the next is read.
    while (auto g = engine_.pop_garbage()) {
        translator_.note_garbage(*g);
        std::visit(
            [&](auto& rec) {
                using T = std::decay_t<decltype(rec)>;
                if constexpr (std::is_same_v<T, engine::garbage::FreedGroup>) {
                    // The group bound may be a later one under the same id,
                    // bound before this report came back: it stays bound.
                    const void* token = translate::CmdTranslator::group_token(rec.group);
                    if (transport_ && transport_->group == rec.id &&
                        (transport_->group_token == nullptr || transport_->group_token == token)) {
                        transport_->group.reset();
                        transport_->group_token = nullptr;
                        // A full ring drops the unbinding without a message.
                        (void)send_cmd(engine::cmd::TransportGroup{-1});
                        broadcast_transport();
                    }
                } else if constexpr (std::is_same_v<T, engine::garbage::RefusedSynth> ||
                                     std::is_same_v<T, engine::garbage::RefusedGroup>) {
                    const std::int32_t id = rec.id;
                    release_id(translator_, id);
                    const std::string n = std::to_string(id);
                    warn_limited(refused_node_warning_,
                                 "engine rejected node " + n + " (duplicate ID, bad target or full table)");
                    constexpr bool group = std::is_same_v<T, engine::garbage::RefusedGroup>;
                    notify_all("/fail", {osc::Value(std::string(group ? "/group_new" : "/synth_new")),
                                         osc::Value("engine rejected node " + n +
                                                    ": duplicate ID, bad target or full table"),
                                         osc::Value(id)});
                } else if constexpr (std::is_same_v<T, engine::garbage::BundleCmds>) {
                    if (bundles_in_flight_ > 0) --bundles_in_flight_;
                    bundle_nodes_.erase(rec.cmds.serial);
                    // Records of bundles a "/sched_clear" discarded carry their
                    // full lists as refused ones do; they come back within the
                    // window counted when the clear was pushed and pass silently.
                    bool cleared = false;
                    if (cleared_window_ > 0) {
                        --cleared_window_;
                        cleared = true;
                    }
                    if (!rec.cmds.empty() && !cleared)
                        warn_limited(refused_bundle_warning_,
                                     "engine rejected a timed bundle (schedule queue full)");
                }
                // ReleasedBuffer: nothing but the drop.
            },
            g->v);
    }

    // Bundles whose records the engine had to abandon (its garbage ring and
    // overflow list full) never come back through the ring: they have left
    // its queues all the same, and give their places back here.
    const std::uint64_t abandoned = engine_.counters().abandoned_bundles.load(std::memory_order_relaxed);
    if (abandoned != abandoned_bundles_seen_) {
        const std::uint64_t n = abandoned - abandoned_bundles_seen_;
        abandoned_bundles_seen_ = abandoned;
        bundles_in_flight_ -= std::min(n, bundles_in_flight_);
        cleared_window_ -= std::min(n, cleared_window_);
    }

    if (bundles_in_flight_ == 0) bundle_nodes_.clear();

    // Then the node events taken above.
    handle_events();

    // Once every timed bundle is back and the engine has carried out every
    // command sent, its reports tell the whole tree: the view takes it.
    // The engine publishes its count of commands at the end of a block,
    // after what they made is in the rings (or held back, which it counts):
    // the events pushed before the records just taken are taken now.
    if (view_dirty_ && bundles_in_flight_ == 0 && !translator_.undo_open()) {
        engine::Counters& c = engine_.counters();
        if (c.commands_applied.load(std::memory_order_acquire) == engine_.sent() &&
            c.held_back.load(std::memory_order_relaxed) == 0) {
            take_events();
            handle_events();
            if (c.dropped_events.load(std::memory_order_relaxed) != 0) translator_.reported().mark_lost();
            // A change is checked once more: reports still on their way
            // (a block running meanwhile) bring the rest.
            if (translator_.reported().lost() || !translator_.reconcile()) view_dirty_ = false;
        }
    }

    // Then UGen replies.
    while (auto r = engine_.pop_reply()) {
        const std::size_t count = std::min<std::size_t>(r->count, 16);
        const float first = count > 0 ? r->values[0] : 0.0f;
        switch (r->kind) {
            case 0:
                notify_trigger(r->node_id, r->reply_id, first);
                break;
            case 1: {
                std::vector<osc::Value> args;
                args.reserve(2 + count);
                args.emplace_back(r->node_id);
                args.emplace_back(r->reply_id);
                for (std::size_t i = 0; i < count; ++i) args.emplace_back(r->values[i]);
                notify_all(reply_text(*r), args);
                break;
            }
            case 2:
                TW_LOG_INFO(logging::kOscTarget, reply_text(*r) + ": " + fmt::shortest(first));
                if (r->reply_id >= 0) notify_trigger(r->node_id, r->reply_id, first);
                break;
            default:
                break;
        }
    }
}

void OscServer::take_events() {
    pending_events_.clear();
    while (auto e = engine_.pop_event()) pending_events_.push_back(*e);
}

void OscServer::handle_events() {
    for (const engine::NodeEvent& e : pending_events_) {
        translator_.note_event(e);
        if (e.moved) continue;  // a place the view has already
        std::string name;
        const char* address = "/node_start";
        if (e.ended) {
            address = "/node_end";
            release_id(translator_, e.id);
            if (e.is_group) name = translator_.mirror().take_epitaph(e.id).value_or(std::string());
        } else if (e.is_group) {
            if (const auto* n = translator_.mirror().get(e.id)) {
                if (const auto* grp = n->body.group(); grp && grp->name) name = *grp->name;
            }
        }
        notify_all(address, {osc::Value(e.id), osc::Value(e.parent), osc::Value(std::int32_t{-1}),
                             osc::Value(std::int32_t{-1}), osc::Value(std::int32_t{e.is_group ? 1 : 0}),
                             osc::Value(std::move(name))});
    }
}

std::uint64_t OscServer::before_push(engine::Cmd& cmd) {
    std::uint64_t serial = 0;
    if (auto* b = std::get_if<engine::cmd::Bundle>(&cmd.v)) {
        serial = ++bundle_serial_;
        b->cmds.serial = serial;
    }
    translator_.note_sending(std::span(&cmd, 1));
    // A bundle's record is made before the push, so that nothing after the
    // push allocates.
    if (serial != 0 && !translator_.sending().empty()) bundle_nodes_.insert_or_assign(serial, translator_.sending());
    return serial;
}

void OscServer::after_push(std::size_t tag, std::uint64_t serial, bool pushed) {
    if (!pushed) {
        translator_.note_unsent();
        if (serial != 0) bundle_nodes_.erase(serial);
        return;
    }
    translator_.note_sent();
    if (tag == 16 || tag == 17) view_dirty_ = true;
}

void OscServer::forget_cleared_bundles() {
    // A bundle the engine ran before the clear reached it has left nodes
    // that the engine holds: they come back with the engine's reports.
    for (const auto& [serial, nodes] : bundle_nodes_) {
        (void)serial;
        for (const translate::CmdTranslator::SentNode& n : nodes)
            if (translator_.forget_cleared(n.id, n.token)) release_id(translator_, n.id);
    }
    bundle_nodes_.clear();
}

}  // namespace tarnweave::oscserver

// The engine's own account of its tree, and the mirror made to agree with it.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "src/osc/translate/translator.hpp"

namespace tarnweave::translate {

namespace {

// Tracks nodes by the address of their engine object as well as by id, because one id can pass
// from one object to another. Before a batch goes out, note_sending stages the body and definition
// known for each new object, and note_sent then moves them into kept_. The engine's start, move
// and end events build up reported_. When the mirror differs from that tree, reconcile reshapes
// it, filling in nodes it lacks from kept_. note_sending must come before note_sent for the same
// batch, since they share sending_ and staged_.
const void* token_of(std::uintptr_t t) noexcept {
    return reinterpret_cast<const void*>(t);  // NOLINT: the engine's report of an object's address
}

// The new nodes a command makes, its nested bundles' included.
void collect_new_nodes(const engine::Cmd& cmd, std::vector<CmdTranslator::SentNode>& out) {
    if (const auto* s = std::get_if<engine::cmd::AddSynth>(&cmd.v)) {
        if (s->node) out.push_back({s->id, s->node.get(), false});
    } else if (const auto* g = std::get_if<engine::cmd::AddGroup>(&cmd.v)) {
        out.push_back({g->id, CmdTranslator::group_token(g->group), true});
    } else if (const auto* b = std::get_if<engine::cmd::Bundle>(&cmd.v)) {
        (void)b->cmds.all_of([&](const engine::Cmd& c) {
            collect_new_nodes(c, out);
            return true;
        });
    }
}

}  // namespace

void CmdTranslator::note_sending(std::span<const engine::Cmd> cmds) {
    sending_.clear();
    staged_.clear();
    for (const engine::Cmd& cmd : cmds) collect_new_nodes(cmd, sending_);
    for (const SentNode& s : sending_) {
        Kept k;
        const void* const* holder = id_holders_.find(s.id);
        const MirrorNode* n = mirror_.get(s.id);
        // The mirror describes this object only while the id's holder is its token and the kinds
        // agree; otherwise the body set aside by keep_bypassed is used.
        if (holder != nullptr && *holder == s.token && n != nullptr && n->body.is_group() == s.group) {
            k.body = n->body;
            if (const NodeDef* d = node_defs_.find(s.id)) k.def = *d;
        } else if (const auto b = bypassed_.find(s.token); b != bypassed_.end()) {
            // A copy: the command may yet find no room.
            k = b->second;
        }
        if (k.body || k.def) staged_.insert_or_assign(s.token, std::move(k));
    }
    // Makes room for the whole batch now, so that the inserts in note_sent need not rehash: with
    // 10 kept and 3 staged, room for 13.
    kept_.reserve(kept_.size() + staged_.size());
}

void CmdTranslator::note_sent() {
    for (const SentNode& s : sending_) bypassed_.erase(s.token);
    while (!staged_.empty()) {
        auto node = staged_.extract(staged_.begin());
        // Inserting an extracted node does not overwrite an existing key, so an older entry for a
        // reused address must go first.
        kept_.erase(node.key());
        kept_.insert(std::move(node));
    }
    sending_.clear();
}

void CmdTranslator::keep_bypassed(const void* token, MirrorBody body, NodeDef def) {
    if (!engine_account_) return;
    bypassed_.insert_or_assign(token, Kept{std::move(body), std::move(def)});
}

void CmdTranslator::drop_kept(const engine::TimedCmds& cmds) {
    if (kept_.empty()) return;
    (void)cmds.all_of([&](const engine::Cmd& c) {
        std::vector<SentNode> nodes;
        collect_new_nodes(c, nodes);
        for (const SentNode& s : nodes) kept_.erase(s.token);
        return true;
    });
}

// Returns false and changes nothing when the id has no holder or has already passed to another
// object.
bool CmdTranslator::forget_cleared(std::int32_t id, const void* token) {
    const void* const* holder = id_holders_.find(id);
    if (token == nullptr || holder == nullptr || *holder != token) return false;
    forget_refused(id, token);
    return true;
}

void CmdTranslator::note_reported_event(const engine::NodeEvent& e) {
    const std::optional<std::int32_t> prev = e.after_sibling ? std::optional<std::int32_t>(e.prev) : std::nullopt;
    if (e.ended) {
        const ReportedTree::Node* r = reported_.get(e.id);
        // Read before reported_.remove, which destroys the node that r points to.
        const void* token = r != nullptr ? token_of(r->token) : nullptr;
        // Kept bodies go with the remains (note_garbage), which come first.
        std::vector<std::uintptr_t> gone;
        reported_.remove(e.id, gone);
        // The engine's end is final: when the mirror still holds that very
        // node (its remains were taken before this report), it goes too.
        const void* const* holder = id_holders_.find(e.id);
        // If the id now belongs to a newer object, the tokens differ and the mirror's node stays.
        if (token != nullptr && holder != nullptr && *holder == token) {
            id_holders_.erase(e.id);
            node_defs_.erase(e.id);
            mirror_.remove(e.id);
        }
        return;
    }
    if (e.moved) {
        // Without a token, place relinks the node it already holds, which keeps its token and
        // children.
        reported_.place(e.id, e.parent, prev, e.is_group != 0, std::nullopt);
        return;
    }
    reported_.place(e.id, e.parent, prev, e.is_group != 0, e.token);
    node_started(e.id);
}

bool CmdTranslator::reconcile() {
    // Once an event has failed to fit the reported tree, the mirror is left as it is.
    if (reported_.lost()) return false;
    const auto same = [&](std::int32_t id) {
        const ReportedTree::Node* r = reported_.get(id);
        const void* const* holder = id_holders_.find(id);
        // A missing report or holder counts as the same object; only two differing addresses make
        // a node another one.
        return r == nullptr || holder == nullptr || *holder == token_of(r->token);
    };
    if (mirror_.matches(reported_, same)) return false;
    const auto body_of = [&](std::int32_t id) -> std::optional<MirrorBody> {
        const ReportedTree::Node* r = reported_.get(id);
        if (r == nullptr) return std::nullopt;
        const auto k = kept_.find(token_of(r->token));
        // With no body, adopt falls back to an empty group or synth of the reported kind.
        if (k == kept_.end() || !k->second.body) return std::nullopt;
        return *k->second.body;
    };
    const TreeMirror::Adopted adopted = mirror_.adopt(reported_, same, body_of);
    // An id that changed objects is in both lists: if 1000 went from A to B, this loop drops A's
    // holder and the next records B. The reverse order would erase B's entry.
    for (std::int32_t id : adopted.left) {
        id_holders_.erase(id);
        node_defs_.erase(id);
        const ReportedTree::Node* r = reported_.get(id);
        if (r == nullptr || !r->group) free_graph_node(id);
    }
    for (std::int32_t id : adopted.entered) {
        const ReportedTree::Node* r = reported_.get(id);
        if (r == nullptr) continue;
        id_holders_.insert_or_assign(id, token_of(r->token));
        const auto k = kept_.find(token_of(r->token));
        if (k != kept_.end() && k->second.def)
            node_defs_.insert_or_assign(id, *k->second.def);
        else
            node_defs_.erase(id);
    }
    return true;
}

}  // namespace tarnweave::translate

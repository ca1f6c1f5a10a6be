#include "src/osc/translate/tree_mirror.hpp"

#include <algorithm>

#include "core/index_of.hpp"
#include "src/osc/translate/usage.hpp"

namespace tarnweave::translate {

namespace {

std::string id_text(std::int32_t id) {
    return std::to_string(id);
}

bool all_digits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A signed 32-bit decimal integer: one optional leading '+' or '-', then one or
// more ASCII digits and nothing else (leading zeros allowed).
std::optional<std::int32_t> read_i32(std::string_view s) noexcept {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !all_digits(s)) return std::nullopt;
    // The magnitude stays below 2^32 while it can still fit; anything larger
    // is out of range whatever digits follow.
    std::int64_t magnitude = 0;
    for (char c : s) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > 2147483648LL) return std::nullopt;
    }
    const std::int64_t v = negative ? -magnitude : magnitude;
    if (v > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

bool listed(const std::vector<std::uint32_t>& list, std::uint32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// A mapped bus-selecting control makes the bus known only at run time.
bool has_mapped_bus_control(const MirrorBody::Synth& s) {
    return std::any_of(s.maps.begin(), s.maps.end(),
                       [&](const BusMap& m) { return listed(s.bus_controls, m.control); });
}

// A synth's usage as sorts and queries see it.
node::BusUsage synth_usage(const MirrorBody::Synth& s) {
    node::BusUsage u = s.usage;
    // Holds even before the caller has re-analysed the synth after a map: a
    // bus index that follows a bus is unknown here.
    if (!u.opaque && !s.maps.empty() && has_mapped_bus_control(s)) u.opaque = true;
    return u;
}

}  // namespace

TreeMirror::TreeMirror() {
    put(0, MirrorBody::Group{}, 0);
}

const MirrorNode* TreeMirror::get(std::int32_t id) const {
    const std::uint32_t* slot = index_.find(id);
    return slot == nullptr ? nullptr : &*slots_[*slot];
}

MirrorNode* TreeMirror::get_mut(std::int32_t id) {
    const std::uint32_t* slot = index_.find(id);
    if (slot == nullptr) return nullptr;
    note(id);
    return &*slots_[*slot];
}

void TreeMirror::note(std::int32_t id) {
    if (log_.levels.empty()) return;
    const auto depth = static_cast<std::uint32_t>(log_.levels.size());
    const std::uint32_t* level = log_.noted.find(id);
    if (level != nullptr && *level >= depth) return;
    const std::optional<std::uint32_t> before_level =
        level != nullptr ? std::optional<std::uint32_t>(*level) : std::nullopt;
    const std::uint32_t* slot = index_.find(id);
    log_.nodes.push_back(
        {id, slot != nullptr ? std::optional<MirrorNode>(*slots_[*slot]) : std::nullopt, before_level});
    log_.noted.insert_or_assign(id, depth);
}

MirrorNode* TreeMirror::at(std::int32_t id) {
    const std::uint32_t* slot = index_.find(id);
    return slot == nullptr ? nullptr : &*slots_[*slot];
}

void TreeMirror::log_edit(std::int32_t group, std::size_t pos, std::int32_t child, bool added) {
    if (log_.levels.empty()) return;
    const std::uint32_t* level = log_.noted.find(group);
    // A group noted at this level already comes back whole from its copy.
    if (level != nullptr && *level >= log_.levels.size()) return;
    log_.edits.push_back({group, child, pos, added, level != nullptr ? *level : 0});
}

void TreeMirror::add_child(std::int32_t group, std::size_t pos, std::int32_t child) {
    MirrorNode* n = at(group);
    MirrorBody::Group* g = n != nullptr ? n->body.group() : nullptr;
    if (g == nullptr) return;
    pos = std::min(pos, g->children.size());
    log_edit(group, pos, child, true);
    g->children.insert(pos, child);
}

void TreeMirror::erase_child(std::int32_t group, std::int32_t child) {
    MirrorNode* n = at(group);
    MirrorBody::Group* g = n != nullptr ? n->body.group() : nullptr;
    if (g == nullptr) return;
    // A child is listed once (insert and move keep it so): the search stops
    // at the first match, so that taking the children of a group one by one
    // from the head costs O(1) each.
    ChildList& list = g->children;
    const std::size_t i = index_of(list.data(), list.size(), child);
    if (i == list.size()) return;
    log_edit(group, i, child, false);
    list.erase(i);
}

void TreeMirror::note_epitaphs() {
    if (!log_.levels.empty() && !log_.levels.back().epitaphs) log_.levels.back().epitaphs = epitaphs_;
}

void TreeMirror::open_log() {
    log_.levels.push_back({log_.nodes.size(), log_.values.size(), log_.edits.size(), std::nullopt});
}

void TreeMirror::close_log() noexcept {
    if (log_.levels.empty()) return;
    if (log_.levels.size() == 1) {
        log_.levels.clear();
        log_.nodes.clear();
        log_.values.clear();
        log_.edits.clear();
        log_.noted = IdMap<std::uint32_t>();
        return;
    }
    // The level's changes become the enclosing level's. A node the
    // enclosing level had noted already keeps that older copy; the others
    // keep theirs, now counted as the enclosing level's (with the level that
    // noted them before, if any, for when that one closes or rolls back).
    // Values logged alone stay: their node had no copy at any level when
    // they were logged, so they are older than any copy of it.
    Log::Level closed = std::move(log_.levels.back());
    log_.levels.pop_back();
    const auto outer = static_cast<std::uint32_t>(log_.levels.size());
    std::size_t kept = closed.nodes;
    for (std::size_t i = closed.nodes; i < log_.nodes.size(); ++i) {
        Log::Noted& e = log_.nodes[i];
        // Every id of the log is in `noted`: assigned in place, nothing grows.
        *log_.noted.find(e.id) = outer;
        if (e.level_before == outer) continue;
        if (kept != i) log_.nodes[kept] = std::move(e);
        ++kept;
    }
    log_.nodes.erase(log_.nodes.begin() + static_cast<std::ptrdiff_t>(kept), log_.nodes.end());
    // A child edit of a group the enclosing level had noted before it is
    // newer than that copy, which puts the list back whole; the others stay,
    // older than any copy the enclosing level takes of their group later.
    std::size_t edits_kept = closed.edits;
    for (std::size_t i = closed.edits; i < log_.edits.size(); ++i) {
        if (log_.edits[i].enclosing == outer) continue;
        log_.edits[edits_kept++] = log_.edits[i];
    }
    log_.edits.resize(edits_kept);
    Log::Level& around = log_.levels.back();
    if (closed.epitaphs && !around.epitaphs) around.epitaphs = std::move(closed.epitaphs);
}

void TreeMirror::roll_back() {
    if (log_.levels.empty()) return;
    Log::Level level = std::move(log_.levels.back());
    log_.levels.pop_back();
    // Logging stays off while the level's records are replayed: the
    // enclosing level holds copies from before this one opened.
    std::vector<Log::Level> outer = std::exchange(log_.levels, {});
    const auto first = log_.nodes.begin() + static_cast<std::ptrdiff_t>(level.nodes);
    // Every node changed since the level opened leaves, then each comes back
    // as it was; nodes left unchanged kept their links, and a changed child
    // list belongs to a noted group or has its edits logged (undone below),
    // so the tree is whole again.
    for (auto e = first; e != log_.nodes.end(); ++e)
        if (const std::uint32_t* slot = index_.find(e->id)) (void)take(e->id, *slot);
    for (auto e = first; e != log_.nodes.end(); ++e)
        if (e->before) put(e->id, std::move(e->before->body), e->before->parent);
    // Every value logged alone is older than any copy of its node (the copy
    // stops that logging), so the values go back after the copies, newest
    // first: the oldest, the one before the level opened, is the last written.
    for (std::size_t v = log_.values.size(); v > level.values; --v) {
        const Log::Value& value = log_.values[v - 1];
        const std::uint32_t* slot = index_.find(value.id);
        MirrorBody::Synth* s = slot != nullptr ? slots_[*slot]->body.synth() : nullptr;
        if (s != nullptr && value.index < s->controls.size()) s->controls[value.index] = value.before;
    }
    // Child edits are older than any copy of their group at this level (the
    // copy stops their logging), so they are undone after the copies, newest
    // first, each on the list as it stood just after that edit.
    for (std::size_t i = log_.edits.size(); i > level.edits; --i) {
        const Log::Edit& edit = log_.edits[i - 1];
        MirrorNode* n = at(edit.group);
        MirrorBody::Group* g = n != nullptr ? n->body.group() : nullptr;
        if (g == nullptr) continue;
        if (!edit.added) {
            g->children.insert(edit.pos, edit.child);
        } else if (edit.pos < g->children.size() && g->children[edit.pos] == edit.child) {
            g->children.erase(edit.pos);
        }
    }
    log_.edits.resize(level.edits);
    if (level.epitaphs) epitaphs_ = std::move(*level.epitaphs);
    for (auto e = first; e != log_.nodes.end(); ++e) {
        if (e->level_before)
            log_.noted.insert_or_assign(e->id, *e->level_before);
        else
            log_.noted.erase(e->id);
    }
    log_.nodes.erase(first, log_.nodes.end());
    log_.values.resize(level.values);
    log_.levels = std::move(outer);
    if (log_.levels.empty()) log_.noted = IdMap<std::uint32_t>();
}

void TreeMirror::put(std::int32_t id, MirrorBody&& body, std::int32_t parent) {
    if (contains(id)) return;
    note(id);
    std::uint32_t slot = 0;
    if (free_slots_.empty()) {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back(std::in_place, std::move(body), parent);
    } else {
        slot = free_slots_.back();
        slots_[slot].emplace(std::move(body), parent);
        free_slots_.pop_back();
    }
    index_.insert_or_assign(id, slot);
}

MirrorNode TreeMirror::take(std::int32_t id, std::uint32_t slot) {
    note(id);
    MirrorNode node = std::move(*slots_[slot]);
    slots_[slot].reset();
    free_slots_.push_back(slot);
    index_.erase(id);
    return node;
}

MirrorBody::Group* TreeMirror::group_mut(std::int32_t id) {
    MirrorNode* n = get_mut(id);
    return n ? n->body.group() : nullptr;
}

const MirrorBody::Group* TreeMirror::group_of(std::int32_t id) const {
    const MirrorNode* n = get(id);
    return n ? n->body.group() : nullptr;
}

Status TreeMirror::group_check(std::int32_t id) const {
    const MirrorNode* n = get(id);
    if (n == nullptr) return error("group " + id_text(id) + " not found");
    if (!n->body.is_group()) return error("node " + id_text(id) + " is not a group");
    return ok_status();
}

Result<std::int32_t> TreeMirror::insert(std::int32_t id, MirrorBody body, std::int32_t target,
                                        std::uint8_t add_action) {
    if (id == 0 || contains(id)) return error("node " + id_text(id) + " already exists");
    const MirrorNode* t = get(target);
    if (t == nullptr) return error("target " + id_text(target) + " not found");

    std::int32_t parent = 0;
    std::size_t pos = 0;
    if (add_action <= 1) {
        const MirrorBody::Group* g = t->body.group();
        if (g == nullptr) return error("target " + id_text(target) + " is not a group");
        parent = target;
        pos = add_action == 0 ? 0 : g->children.size();
    } else if (add_action <= 3) {
        if (target == 0) return error("target is the root group");
        parent = t->parent;
        pos = position(parent, target) + (add_action == 3 ? 1 : 0);
    } else {
        if (target == 0) return error("the root group cannot be replaced");
        parent = t->parent;
        pos = position(parent, target);
        remove(target);
    }

    // A new group starts empty: children only ever enter through insert and
    // move, which keep every child's parent link right.
    if (MirrorBody::Group* g = body.group()) {
        g->children.clear();
        if (g->name && g->name->empty()) g->name.reset();
    }
    put(id, std::move(body), parent);
    add_child(parent, pos, id);
    return parent;
}

MirrorSubtree TreeMirror::copy_subtree(std::int32_t id) const {
    MirrorSubtree out;
    if (id == 0 || !contains(id)) return out;
    std::vector<std::int32_t> pending{id};
    for (std::size_t i = 0; i < pending.size(); ++i) {
        ++visits_;
        const MirrorNode& n = *get(pending[i]);
        out.nodes.emplace_back(pending[i], n);
        if (const MirrorBody::Group* g = n.body.group())
            pending.insert(pending.end(), g->children.begin(), g->children.end());
    }
    return out;
}

bool TreeMirror::restore(MirrorSubtree subtree, std::int32_t parent, std::size_t pos) {
    if (group_of(parent) == nullptr || subtree.nodes.empty()) return false;
    for (const auto& [id, node] : subtree.nodes)
        if (id == 0 || contains(id)) return false;
    const std::int32_t root = subtree.nodes.front().first;
    subtree.nodes.front().second.parent = parent;
    for (auto& [id, node] : subtree.nodes) {
        if (const MirrorBody::Group* g = node.body.group(); g != nullptr && g->name) (void)take_epitaph(id);
        put(id, std::move(node.body), node.parent);
    }
    add_child(parent, pos, root);
    return true;
}

void TreeMirror::remove(std::int32_t id) {
    if (id == 0) return;
    const MirrorNode* n = get(id);
    if (n == nullptr) return;
    const std::int32_t parent = n->parent;
    remove_subtree(id);
    erase_child(parent, id);
}

void TreeMirror::remove_subtree(std::int32_t id) {
    // A synth has no subtree: no walk (and no work stack to allocate).
    if (const std::uint32_t* slot = index_.find(id); slot != nullptr && slots_[*slot]->body.is_synth()) {
        (void)take(id, *slot);
        return;
    }
    // Depth-first, each group before its descendants, children in order: the
    // order in which the epitaphs of one removal are stored.
    std::vector<std::int32_t> stack{id};
    while (!stack.empty()) {
        const std::int32_t cur = stack.back();
        stack.pop_back();
        ++visits_;
        if (cur == 0) continue;  // the root never leaves
        const std::uint32_t* slot = index_.find(cur);
        if (slot == nullptr) continue;
        MirrorNode taken = take(cur, *slot);
        if (MirrorBody::Group* g = taken.body.group()) {
            if (g->name) add_epitaph(cur, std::move(*g->name));
            stack.insert(stack.end(), g->children.rbegin(), g->children.rend());
        }
    }
}

void TreeMirror::free_all(std::int32_t group) {
    const MirrorBody::Group* g = group_of(group);
    if (g == nullptr) return;
    const std::vector<std::int32_t> children = g->children.to_vector();  // remove edits the list
    visits_ += children.size();
    for (std::int32_t c : children) remove(c);
}

void TreeMirror::deep_free(std::int32_t group) {
    if (group_of(group) == nullptr) return;
    std::vector<std::int32_t> groups{group};
    while (!groups.empty()) {
        const std::int32_t g = groups.back();
        groups.pop_back();
        const MirrorBody::Group* body = group_of(g);
        if (body == nullptr) continue;
        const std::vector<std::int32_t> children = body->children.to_vector();  // remove edits the list
        visits_ += 1 + children.size();
        for (std::int32_t c : children) {
            if (group_of(c) != nullptr) {
                groups.push_back(c);
            } else {
                remove(c);
            }
        }
    }
}

Status TreeMirror::within_budget() const {
    if (!budget_) return ok_status();
    const std::uint64_t used = visits_ - budget_->start;
    if (used <= budget_->visits) return ok_status();
    return error("too much work in one packet: " + std::to_string(used) + " node visits (at most " +
                 std::to_string(budget_->visits) + " per packet)");
}

bool TreeMirror::is_ancestor_or_self(std::int32_t node, std::int32_t of) const {
    // Follow the parent links from `of` up to the root. The walk is bounded by
    // the node count so that it ends even if a link were ever wrong.
    std::int32_t cur = of;
    for (std::size_t steps = 0; steps <= size(); ++steps) {
        ++visits_;
        if (cur == node) return true;
        if (cur == 0) return false;
        const MirrorNode* n = get(cur);
        if (n == nullptr) return false;
        cur = n->parent;
    }
    return false;
}

std::optional<std::int32_t> TreeMirror::move_into_itself(std::int32_t node, std::int32_t target,
                                                         std::uint8_t kind) const {
    if (node == 0 || kind > 3) return std::nullopt;
    const MirrorNode* t = get(target);
    if (get(node) == nullptr || t == nullptr) return std::nullopt;
    std::int32_t new_parent = target;
    if (kind <= 1) {
        if (target == 0 || node == target) return std::nullopt;
        new_parent = t->parent;
    } else if (!t->body.is_group()) {
        return std::nullopt;
    }
    if (!is_ancestor_or_self(node, new_parent)) return std::nullopt;
    return new_parent;
}

std::optional<std::pair<std::int32_t, std::int32_t>> TreeMirror::move_node(std::int32_t node,
                                                                           std::int32_t target,
                                                                           std::uint8_t kind) {
    if (node == 0 || node == target || kind > 3) return std::nullopt;
    MirrorNode* n = get_mut(node);
    const MirrorNode* t = get(target);
    if (n == nullptr || t == nullptr) return std::nullopt;

    std::int32_t new_parent = 0;
    if (kind <= 1) {
        if (target == 0) return std::nullopt;
        new_parent = t->parent;
    } else {
        if (!t->body.is_group()) return std::nullopt;
        new_parent = target;
    }
    if (is_ancestor_or_self(node, new_parent)) return std::nullopt;

    const std::int32_t old_parent = n->parent;
    erase_child(old_parent, node);

    // Positions are taken after the node has left its old list.
    std::size_t pos = 0;
    switch (kind) {
        case 0:
            pos = position(new_parent, target);
            break;
        case 1:
            pos = position(new_parent, target) + 1;
            break;
        case 2:
            pos = 0;
            break;
        default: {
            const MirrorBody::Group* ng = group_of(new_parent);
            pos = ng ? ng->children.size() : 0;
        }
    }
    add_child(new_parent, pos, node);
    n->parent = new_parent;
    return std::pair{old_parent, new_parent};
}

std::size_t TreeMirror::position(std::int32_t parent, std::int32_t child) const {
    const MirrorBody::Group* g = group_of(parent);
    if (g == nullptr) return 0;
    const std::size_t i = index_of(g->children.data(), g->children.size(), child);
    return i == g->children.size() ? 0 : i;
}

Status TreeMirror::check_new_name(std::int32_t target, std::uint8_t add_action, std::string_view name) const {
    // "/group_name" takes an empty name as "no name"; a new group given
    // one names nothing.
    if (name.empty()) return error("a group name cannot be empty");
    std::int32_t group = target;
    // Before, after and replace put the new group beside the target, among its
    // siblings; the replaced target itself still counts as one of them.
    if (add_action >= 2 && target != 0) {
        const MirrorNode* t = get(target);
        group = t ? t->parent : 0;
    }
    return check_name(group, std::nullopt, name);
}

Status TreeMirror::check_name(std::int32_t parent, std::optional<std::int32_t> skip,
                              std::string_view name) const {
    if (name.find('/') != std::string_view::npos) return error("a group name cannot contain '/'");
    if (all_digits(name)) return error("a group name cannot be all digits");
    const MirrorBody::Group* g = group_of(parent);
    if (g == nullptr) return ok_status();
    for (std::int32_t c : g->children) {
        if (skip && c == *skip) continue;
        if (segment_matches(c, name))
            return error("name '" + std::string(name) + "' is already taken in that group");
    }
    return ok_status();
}

Status TreeMirror::set_name(std::int32_t group, std::string_view name) {
    if (Status s = group_check(group); !s) return s;
    MirrorNode& n = *get_mut(group);
    if (name.empty()) {
        n.body.group()->name.reset();
        return ok_status();
    }
    // The root's parent is itself, so the root is checked against its own
    // children.
    if (Status s = check_name(n.parent, group, name); !s) return s;
    n.body.group()->name = std::string(name);
    return ok_status();
}

Status TreeMirror::set_auto(std::int32_t group, bool on) {
    if (Status s = group_check(group); !s) return s;
    group_mut(group)->auto_sort = on;
    return ok_status();
}

Status TreeMirror::set_parallel(std::int32_t group, bool on) {
    if (Status s = group_check(group); !s) return s;
    group_mut(group)->parallel = on;
    return ok_status();
}

bool TreeMirror::set_control(std::int32_t id, std::uint32_t index, float value) {
    const std::uint32_t* slot = index_.find(id);
    MirrorBody::Synth* s = slot != nullptr ? slots_[*slot]->body.synth() : nullptr;
    if (s == nullptr) return false;
    if (index < s->controls.size()) {
        // The log keeps the value alone, not a copy of the whole node: a
        // control write is the most frequent change, and its synth may have
        // many controls. A node noted whole already needs nothing more; one
        // noted by an enclosing level only is noted whole at this one, as
        // the enclosing level's copy is older than this level's start.
        if (!log_.levels.empty()) {
            const std::uint32_t* level = log_.noted.find(id);
            if (level == nullptr) {
                log_.values.push_back({id, index, s->controls[index]});
            } else if (*level < log_.levels.size()) {
                note(id);
            }
        }
        s->controls[index] = value;
    }
    return listed(s->bus_controls, index);
}

bool TreeMirror::set_map(std::int32_t id, std::uint32_t control, std::int32_t bus, bool audio) {
    const MirrorNode* found = get(id);
    const MirrorBody::Synth* now = found != nullptr ? found->body.synth() : nullptr;
    if (now == nullptr) return false;
    // Unmapping a control that has no map (every control write does) changes
    // nothing, and notes nothing in the log.
    const bool mapped =
        std::any_of(now->maps.begin(), now->maps.end(), [&](const BusMap& m) { return m.control == control; });
    if (bus < 0 && !mapped) return listed(now->bus_controls, control);
    MirrorBody::Synth* s = get_mut(id)->body.synth();
    const bool had_audio = std::any_of(s->maps.begin(), s->maps.end(),
                                       [&](const BusMap& m) { return m.control == control && m.audio; });
    std::erase_if(s->maps, [&](const BusMap& m) { return m.control == control; });
    const bool selects_bus = listed(s->bus_controls, control);
    if (bus < 0) return had_audio || selects_bus;
    s->maps.push_back(BusMap{control, bus, audio});
    return audio || had_audio || selects_bus;
}

std::optional<std::int32_t> TreeMirror::resolve_path(std::string_view path) const {
    std::int32_t cur = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const MirrorBody::Group* g = group_of(cur);
        if (g == nullptr) return std::nullopt;
        const auto it = std::find_if(g->children.begin(), g->children.end(),
                                     [&](std::int32_t c) { return segment_matches(c, piece); });
        if (it == g->children.end()) return std::nullopt;
        cur = *it;
    }
    return cur;
}

bool TreeMirror::segment_matches(std::int32_t id, std::string_view segment) const {
    ++visits_;
    if (const std::optional<std::int32_t> v = read_i32(segment); v && *v == id) return true;
    const MirrorBody::Group* g = group_of(id);
    return g != nullptr && g->name && *g->name == segment;
}

void TreeMirror::add_epitaph(std::int32_t id, std::string name) {
    note_epitaphs();
    if (epitaphs_.size() >= kMaxEpitaphs) epitaphs_.pop_front();
    epitaphs_.emplace_back(id, std::move(name));
}

std::optional<std::string> TreeMirror::take_epitaph(std::int32_t id) {
    for (auto it = epitaphs_.rbegin(); it != epitaphs_.rend(); ++it) {
        if (it->first != id) continue;
        note_epitaphs();
        std::string name = std::move(it->second);
        epitaphs_.erase(std::next(it).base());
        return name;
    }
    return std::nullopt;
}

node::BusUsage TreeMirror::usage_of(std::int32_t id) const {
    const MirrorNode* top = get(id);
    if (top == nullptr) return {};
    if (const MirrorBody::Synth* s = top->body.synth()) return synth_usage(*s);
    node::BusUsage total;
    std::vector<std::int32_t> stack{id};
    while (!stack.empty()) {
        const MirrorNode* n = get(stack.back());
        stack.pop_back();
        ++visits_;
        if (n == nullptr) continue;
        if (const MirrorBody::Synth* s = n->body.synth()) {
            total.merge(synth_usage(*s));
        } else if (const MirrorBody::Group* g = n->body.group()) {
            stack.insert(stack.end(), g->children.begin(), g->children.end());
        }
    }
    return total;
}

node::BusUsage TreeMirror::fold_maps_into_usage(std::int32_t id, node::BusUsage usage) const {
    const MirrorNode* n = get(id);
    const MirrorBody::Synth* s = n ? n->body.synth() : nullptr;
    if (s == nullptr) return usage;
    for (const BusMap& m : s->maps) {
        if (m.audio && m.bus >= 0) usage.reads |= bus_bit(static_cast<std::uint64_t>(m.bus));
        if (listed(s->bus_controls, m.control)) usage.opaque = true;
    }
    return usage;
}

bool TreeMirror::set_usage(std::int32_t id, node::BusUsage usage) {
    MirrorNode* n = get_mut(id);
    MirrorBody::Synth* s = n ? n->body.synth() : nullptr;
    if (s == nullptr) return false;
    s->usage = usage;
    return true;
}

std::optional<std::vector<std::int32_t>> TreeMirror::sorted_children(std::int32_t group) const {
    const MirrorBody::Group* g = group_of(group);
    if (g == nullptr || g->children.size() < 2) return std::nullopt;
    std::vector<SortItem> items;
    items.reserve(g->children.size());
    for (std::int32_t c : g->children) items.emplace_back(c, usage_of(c));
    visits_ += items.size() + items.size() * items.size() / 32;
    std::vector<std::int32_t> order = stable_topo_sort(items);
    if (order == g->children) return std::nullopt;
    return order;
}

void TreeMirror::set_children_order(std::int32_t group, std::vector<std::int32_t> order) {
    MirrorBody::Group* g = group_mut(group);
    if (g == nullptr) return;
    // Only a reordering keeps every child's parent link and the one-parent
    // rule intact; anything else is dropped.
    std::vector<std::int32_t> a = g->children.to_vector();
    std::vector<std::int32_t> b = order;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return;
    g->children.assign(order);
}


// ---- the reported tree ------------------------------------------------------------

ReportedTree::ReportedTree() {
    nodes_.emplace(0, Node{0, true, 0, {}});
}

const ReportedTree::Node* ReportedTree::get(std::int32_t id) const {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

void ReportedTree::unlink(std::int32_t id, std::int32_t parent) {
    const auto it = nodes_.find(parent);
    if (it == nodes_.end()) return;
    auto& kids = it->second.children;
    kids.erase(std::remove(kids.begin(), kids.end(), id), kids.end());
}

void ReportedTree::place(std::int32_t id, std::int32_t parent, std::optional<std::int32_t> prev, bool group,
                         std::optional<std::uintptr_t> token) {
    if (id == 0) return;
    auto p = nodes_.find(parent);
    if (p == nodes_.end() || !p->second.group) {
        lost_ = true;
        return;
    }
    auto it = nodes_.find(id);
    if (token) {
        if (it != nodes_.end()) {
            // A start under an id this tree still holds: an end was lost.
            lost_ = true;
            std::vector<std::uintptr_t> gone;
            remove(id, gone);
            p = nodes_.find(parent);
            if (p == nodes_.end()) return;
        }
        it = nodes_.emplace(id, Node{parent, group, *token, {}}).first;
    } else {
        if (it == nodes_.end()) {
            lost_ = true;
            return;
        }
        unlink(id, it->second.parent);
        it->second.parent = parent;
    }
    auto& kids = p->second.children;
    std::size_t at = 0;
    if (prev) {
        const auto found = std::find(kids.begin(), kids.end(), *prev);
        if (found == kids.end()) {
            lost_ = true;
            at = kids.size();
        } else {
            at = static_cast<std::size_t>(found - kids.begin()) + 1;
        }
    }
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), id);
}

void ReportedTree::remove(std::int32_t id, std::vector<std::uintptr_t>& gone) {
    if (id == 0) return;
    const auto top = nodes_.find(id);
    if (top == nodes_.end()) return;
    unlink(id, top->second.parent);
    std::vector<std::int32_t> stack{id};
    while (!stack.empty()) {
        const std::int32_t cur = stack.back();
        stack.pop_back();
        const auto it = nodes_.find(cur);
        if (it == nodes_.end()) continue;
        gone.push_back(it->second.token);
        stack.insert(stack.end(), it->second.children.begin(), it->second.children.end());
        nodes_.erase(it);
    }
}

bool TreeMirror::matches(const ReportedTree& report, const std::function<bool(std::int32_t)>& same) const {
    if (report.size() != size()) return false;
    bool equal = true;
    report.for_each([&](std::int32_t id, const ReportedTree::Node& r) {
        if (!equal) return;
        const MirrorNode* n = get(id);
        if (n == nullptr || n->body.is_group() != r.group || (id != 0 && (n->parent != r.parent || !same(id)))) {
            equal = false;
            return;
        }
        if (const MirrorBody::Group* g = n->body.group())
            equal = g->children.size() == r.children.size() &&
                    std::equal(g->children.begin(), g->children.end(), r.children.begin());
    });
    return equal;
}

TreeMirror::Adopted TreeMirror::adopt(const ReportedTree& report, const std::function<bool(std::int32_t)>& same,
                                      const std::function<std::optional<MirrorBody>(std::int32_t)>& body_of) {
    Adopted out;
    // Nodes that go: unknown to the report, of another kind, or another object.
    // Every node hangs below the root: one walk finds them all.
    std::vector<std::int32_t> ids;
    ids.reserve(index_.size());
    for (std::vector<std::int32_t> stack{0}; !stack.empty();) {
        const std::int32_t cur = stack.back();
        stack.pop_back();
        ids.push_back(cur);
        if (const MirrorBody::Group* g = group_of(cur)) stack.insert(stack.end(), g->children.begin(), g->children.end());
    }
    for (std::int32_t id : ids) {
        if (id == 0) continue;
        const ReportedTree::Node* r = report.get(id);
        const MirrorNode* n = get(id);
        if (r != nullptr && n != nullptr && n->body.is_group() == r->group && same(id)) continue;
        if (const std::uint32_t* slot = index_.find(id)) (void)take(id, *slot);
        out.left.push_back(id);
    }
    // Nodes that come: every reported one the mirror lacks now.
    report.for_each([&](std::int32_t id, const ReportedTree::Node& r) {
        if (contains(id)) return;
        std::optional<MirrorBody> body = body_of(id);
        if (!body || body->is_group() != r.group)
            body = r.group ? MirrorBody(MirrorBody::Group{}) : MirrorBody(MirrorBody::Synth{});
        put(id, std::move(*body), r.parent);
        out.entered.push_back(id);
    });
    // Places: every node's parent and every group's order as reported.
    report.for_each([&](std::int32_t id, const ReportedTree::Node& r) {
        MirrorNode* n = at(id);
        if (n == nullptr) return;
        if (id != 0) n->parent = r.parent;
        if (MirrorBody::Group* g = n->body.group()) {
            ChildList kids;
            for (std::int32_t c : r.children) kids.insert(kids.size(), c);
            g->children = std::move(kids);
        }
    });
    ++visits_;
    return out;
}
}  // namespace tarnweave::translate

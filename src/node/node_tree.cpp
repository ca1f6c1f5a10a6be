#include "src/node/node_tree.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "core/aligned_blocks.hpp"
#include "core/index_of.hpp"

namespace tarnweave::node {

NodeTree::NodeTree(std::size_t max_nodes, std::size_t lanes) {
    const std::size_t n = std::max<std::size_t>(max_nodes, 1);
    slots_.resize(n);
    slots_[0].kind = Group::with_capacity(n);
    slots_[0].id = 0;
    scratch_ = FixedList<std::uint32_t>(n);
    free_stack_ = FixedList<std::pair<std::uint32_t, std::int32_t>>(n);
    deferred_ = FixedList<std::uint32_t>(n);
    done_ids_ = std::make_unique<std::int32_t[]>(n);
    done_codes_ = std::make_unique<std::uint8_t[]>(n);
    reply_slots_ = std::make_unique<std::uint32_t[]>(n);
    // Zeroed here, so the walks never fault on a fresh page.
    lane_count_ = std::max<std::size_t>(lanes, 1);
    walk_capacity_ = n + 2;
    lanes_ = std::make_unique<WalkLane[]>(lane_count_);
    for (std::size_t l = 0; l < lane_count_; ++l) lanes_[l].frames = std::make_unique<WalkFrame[]>(walk_capacity_);
    order_ = std::make_unique<OrderEntry[]>(n);

    // At most half full, so that probe runs stay short and an empty entry
    // always ends a probe.
    unsigned bits = 4;
    while ((std::size_t{1} << bits) < 2 * n) ++bits;
    const std::size_t entries = std::size_t{1} << bits;
    static_assert(sizeof(IndexEntry) == 8 && std::is_trivially_destructible_v<IndexEntry>);
    index_.reset(new (std::align_val_t{64}) IndexEntry[entries]);
    index_mask_ = entries - 1;
    line_shift_ = 64 - (bits - 3);

    const std::size_t words = (n + 63) / 64;
    occupied_.assign(words, 0);
    if (n % 64 != 0) occupied_.back() = ~std::uint64_t{0} << (n % 64);
    full_words_.assign((words + 63) / 64, 0);
    if (words % 64 != 0) full_words_.back() = ~std::uint64_t{0} << (words % 64);
    for (std::size_t w = 0; w < words; ++w)
        if (occupied_[w] == ~std::uint64_t{0}) full_words_[w / 64] |= std::uint64_t{1} << (w % 64);

    mark_occupied(0, true);
    index_add(0, 0);
}

// The ids of a run of eight consecutive ones (id / 8 alike) have their homes
// side by side in one cache line, in the order of id % 8; Fibonacci hashing of
// id / 8 picks the line, so that the runs, and ids that are multiples of a
// power of two, land far apart. Automatic ids come in increasing order, so
// the line a new node's id falls on is mostly one its predecessors brought
// into the cache already.
std::size_t NodeTree::home(std::int32_t id) const noexcept {
    const std::uint32_t key = static_cast<std::uint32_t>(id);
    const std::uint64_t run = key >> 3;
    const auto line = static_cast<std::size_t>((run * 0x9E3779B97F4A7C15ull) >> line_shift_);
    return line << 3 | (key & 7u);
}

void NodeTree::index_add(std::int32_t id, std::uint32_t slot) noexcept {
    const std::size_t mask = index_mask_;
    std::size_t i = home(id);
    while (index_[i].slot != kNoSlot) i = (i + 1) & mask;
    index_[i] = IndexEntry{id, slot};
}

void NodeTree::index_remove(std::int32_t id) noexcept {
    const std::size_t mask = index_mask_;
    std::size_t i = home(id);
    while (index_[i].slot != kNoSlot && index_[i].id != id) i = (i + 1) & mask;
    if (index_[i].slot == kNoSlot) return;
    // Backward shift: every later entry of the run whose home does not lie
    // cyclically in (i, j] moves into the hole, so no probe meets a gap early.
    for (std::size_t j = (i + 1) & mask; index_[j].slot != kNoSlot; j = (j + 1) & mask) {
        const std::size_t h = home(index_[j].id);
        const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
        if (stays) continue;
        index_[i] = index_[j];
        i = j;
    }
    index_[i] = IndexEntry{};
}

void NodeTree::mark_occupied(std::uint32_t slot, bool occupied) noexcept {
    const std::size_t w = slot / 64;
    const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
    const std::uint64_t word_bit = std::uint64_t{1} << (w % 64);
    if (occupied) {
        occupied_[w] |= bit;
        if (occupied_[w] == ~std::uint64_t{0}) full_words_[w / 64] |= word_bit;
    } else {
        occupied_[w] &= ~bit;
        full_words_[w / 64] &= ~word_bit;
    }
}

std::uint32_t NodeTree::find(std::int32_t id) const noexcept {
    const std::size_t mask = index_mask_;
    for (std::size_t i = home(id);; i = (i + 1) & mask) {
        const IndexEntry& e = index_[i];
        if (e.slot == kNoSlot) return kNoSlot;
        if (e.id == id) return e.slot;
    }
}

Group* NodeTree::group_of(std::uint32_t slot) noexcept {
    return slot < slots_.size() ? slots_[slot].group() : nullptr;
}

std::uint32_t NodeTree::lowest_free_slot() const noexcept {
    // Slot 0 (the root) is always occupied, so the answer is never 0.
    for (std::size_t f = 0; f < full_words_.size(); ++f) {
        if (full_words_[f] == ~std::uint64_t{0}) continue;
        const std::size_t w = f * 64 + static_cast<std::size_t>(std::countr_one(full_words_[f]));
        return static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_one(occupied_[w])));
    }
    return kNoSlot;
}

std::size_t NodeTree::index_in_parent(std::uint32_t slot) const noexcept {
    const auto& children = std::get<Group>(slots_[slots_[slot].parent].kind).children;
    return children.empty() ? 0 : index_of(children.data(), children.size(), slot);
}

void NodeTree::unlink(std::uint32_t slot) noexcept {
    Group* parent = group_of(slots_[slot].parent);
    if (!parent) return;
    const std::size_t i = index_in_parent(slot);
    if (i < parent->children.size()) parent->children.erase(i);
}

bool NodeTree::is_inside(std::uint32_t slot, std::uint32_t ancestor) const noexcept {
    // Walks up from `slot`; the walk is bounded by the table size.
    for (std::size_t steps = 0; steps <= slots_.size(); ++steps) {
        if (slot == ancestor) return true;
        if (slot == 0) return false;
        slot = slots_[slot].parent;
    }
    return false;
}

std::optional<std::int32_t> NodeTree::insert(std::int32_t id, NodeKind& kind, std::int32_t target,
                                             std::uint8_t add_action, FreeSink& sink,
                                             std::size_t start) noexcept {
    if (id == 0 || find(id) != kNoSlot) return std::nullopt;
    const std::uint32_t t = find(target);
    if (t == kNoSlot) return std::nullopt;
    const std::uint32_t fresh = lowest_free_slot();
    if (fresh == kNoSlot) return std::nullopt;

    std::uint32_t parent = 0;
    std::size_t index = 0;
    if (add_action <= 1) {
        Group* g = group_of(t);
        if (!g || g->children.full()) return std::nullopt;
        parent = t;
        index = add_action == 0 ? 0 : g->children.size();
    } else {
        if (t == 0) return std::nullopt;
        parent = slots_[t].parent;
        index = index_in_parent(t);
        if (add_action <= 3) {
            if (group_of(parent)->children.full()) return std::nullopt;
            if (add_action == 3) ++index;
        } else {
            unlink(t);
            free_subtree(t, slots_[parent].id, sink);
        }
    }

    NodeSlot& s = slots_[fresh];
    if (auto* e = std::get_if<SynthEntry>(&kind)) {
        ++synths_;
        ugens_ += e->node->ugen_count();
        e->batch_key = e->node->batch_key();
        e->may_finish_or_reply = e->node->may_finish_or_reply();
        e->done_byte = e->node->done_byte();
        e->has_replies = e->node->has_replies();
        e->split_free = e->node->split_free();
        if (!e->split_free) ++split_bound_;
        s.kind = std::move(*e);
    } else {
        ++groups_;
        s.kind = std::move(std::get<Group>(kind));
    }
    s.parent = parent;
    s.id = id;
    s.paused = false;
    s.start = 0;
    if (s.synth() != nullptr && start > 0 && start < kBlockFrames && deferred_.push_back(fresh))
        s.start = static_cast<std::uint8_t>(start);
    mark_occupied(fresh, true);
    index_add(id, fresh);
    ++usage_epoch_;
    (void)group_of(parent)->children.insert(index, fresh);
    return slots_[parent].id;
}

void NodeTree::free_subtree(std::uint32_t slot, std::int32_t parent_id, FreeSink& sink) noexcept {
    ++usage_epoch_;
    (void)free_stack_.push_back({slot, parent_id});
    while (!free_stack_.empty()) {
        auto [s, pid] = free_stack_.pop_back();
        NodeSlot& ns = slots_[s];
        if (Group* g = ns.group()) {
            for (std::uint32_t c : g->children) (void)free_stack_.push_back({c, ns.id});
            --groups_;
        } else if (SynthEntry* e = ns.synth()) {
            --synths_;
            ugens_ -= e->node->ugen_count();
            if (!e->split_free) --split_bound_;
        }
        FreedNode freed;
        if (Group* g = ns.group())
            freed.kind = std::move(*g);
        else
            freed.kind = std::move(*ns.synth());
        freed.id = ns.id;
        freed.parent = pid;
        ns.kind = std::monostate{};
        ns.paused = false;
        mark_occupied(s, false);
        index_remove(freed.id);
        sink.consume(std::move(freed));
    }
}

bool NodeTree::free(std::int32_t id, FreeSink& sink) noexcept {
    if (id == 0) return false;
    const std::uint32_t s = find(id);
    if (s == kNoSlot) return false;
    const NodeSlot& parent = slots_[slots_[s].parent];
    const std::int32_t parent_id = parent.occupied() ? parent.id : -1;
    unlink(s);
    free_subtree(s, parent_id, sink);
    return true;
}

void NodeTree::free_all(std::int32_t group_id, FreeSink& sink) noexcept {
    const std::uint32_t s = find(group_id);
    if (s == kNoSlot) return;
    Group* g = slots_[s].group();
    if (!g) return;
    while (!g->children.empty()) free_subtree(g->children.pop_back(), group_id, sink);
}

void NodeTree::deep_free(std::int32_t group_id, FreeSink& sink) noexcept {
    const std::uint32_t s = find(group_id);
    if (s == kNoSlot || !slots_[s].group()) return;
    scratch_.clear();
    (void)scratch_.push_back(s);
    while (!scratch_.empty()) {
        const std::uint32_t gs = scratch_.pop_back();
        Group& g = *slots_[gs].group();
        std::size_t i = 0;
        while (i < g.children.size()) {
            const std::uint32_t c = g.children[i];
            if (slots_[c].group()) {
                (void)scratch_.push_back(c);
                ++i;
            } else {
                g.children.erase(i);
                free_subtree(c, slots_[gs].id, sink);
            }
        }
    }
}

bool NodeTree::move_node(std::int32_t id, std::int32_t target, std::uint8_t move_action) noexcept {
    if (id == 0 || id == target) return false;
    const std::uint32_t s = find(id);
    const std::uint32_t t = find(target);
    if (s == kNoSlot || t == kNoSlot) return false;

    const bool before_after = move_action <= 1;
    std::uint32_t dest;
    if (before_after) {
        if (t == 0) return false;
        dest = slots_[t].parent;
    } else {
        if (!slots_[t].group()) return false;
        dest = t;
    }
    if (is_inside(dest, s)) return false;
    Group& dg = *slots_[dest].group();
    if (dest != slots_[s].parent && dg.children.full()) return false;

    unlink(s);
    std::size_t index;
    switch (move_action) {
        case 0:
            index = index_in_parent(t);
            break;
        case 1:
            index = index_in_parent(t) + 1;
            break;
        case 3:
            index = dg.children.size();
            break;
        default:
            index = 0;
            break;
    }
    slots_[s].parent = dest;
    (void)dg.children.insert(index, s);
    ++usage_epoch_;
    return true;
}

bool NodeTree::set_paused(std::int32_t id, bool paused) noexcept {
    const std::uint32_t s = find(id);
    if (s == kNoSlot) return false;
    slots_[s].paused = paused;
    return true;
}

bool NodeTree::set_usage(std::int32_t id, const BusUsage& usage) noexcept {
    const std::uint32_t s = find(id);
    if (s == kNoSlot) return false;
    SynthEntry* e = slots_[s].synth();
    if (!e) return false;
    e->usage = usage;
    ++usage_epoch_;
    return true;
}

std::optional<std::int32_t> NodeTree::sibling_id(std::int32_t id, int direction) const noexcept {
    const std::uint32_t s = find(id);
    if (s == kNoSlot || s == 0) return std::nullopt;
    const auto& children = std::get<Group>(slots_[slots_[s].parent].kind).children;
    const std::size_t i = index_in_parent(s);
    if (direction < 0) {
        if (i == 0) return std::nullopt;
        return slots_[children[i - 1]].id;
    }
    if (i + 1 >= children.size()) return std::nullopt;
    return slots_[children[i + 1]].id;
}

// Every group of the subtree whose answer is stale is worked out in the same
// pass and keeps its answer: listed parents before children, then merged
// from the last listed up, so each node is read once however deep the groups
// nest (asking each nested group in turn, as the stages of nested parallel
// groups do, would read the subtree once per level).
BusUsage NodeTree::subtree_usage(std::uint32_t slot) noexcept {
    if (const SynthEntry* e = slots_[slot].synth()) return e->usage;
    Group* top = slots_[slot].group();
    if (!top) return {};
    if (top->usage_epoch == usage_epoch_) return top->usage_cache;
    scratch_.clear();
    (void)scratch_.push_back(slot);
    for (std::size_t k = 0; k < scratch_.size(); ++k) {
        for (std::uint32_t c : slots_[scratch_[k]].group()->children) {
            const Group* g = slots_[c].group();
            if (g != nullptr && g->usage_epoch != usage_epoch_) (void)scratch_.push_back(c);
        }
    }
    for (std::size_t k = scratch_.size(); k-- > 0;) {
        Group& g = *slots_[scratch_[k]].group();
        BusUsage u;
        for (std::uint32_t c : g.children) {
            if (const SynthEntry* e = slots_[c].synth())
                u.merge(e->usage);
            else if (const Group* cg = slots_[c].group())
                u.merge(cg->usage_cache);
        }
        g.usage_cache = u;
        g.usage_epoch = usage_epoch_;
    }
    return top->usage_cache;
}

std::vector<std::int32_t> NodeTree::child_ids(std::int32_t group_id) const {
    std::vector<std::int32_t> ids;
    const std::uint32_t s = find(group_id);
    if (s == kNoSlot) return ids;
    if (const auto* g = std::get_if<Group>(&slots_[s].kind))
        for (std::uint32_t c : g->children) ids.push_back(slots_[c].id);
    return ids;
}

void NodeTree::apply_done_action(std::int32_t id, std::uint8_t code, FreeSink& sink) noexcept {
    if (code < 1 || code > 15) return;
    const std::uint32_t s = find(id);
    if (s == kNoSlot) return;
    // Only the codes that act on a neighbour look for it (each look is a
    // search of the parent's child list).
    const bool wants_prev = code == 3 || code == 5 || code == 9 || code == 11;
    const bool wants_next = code == 4 || code == 6 || code == 10 || code == 12 || code == 15;
    const auto prev = wants_prev ? sibling_id(id, -1) : std::nullopt;
    const auto next = wants_next ? sibling_id(id, +1) : std::nullopt;
    auto is_group = [&](std::int32_t nid) {
        const std::uint32_t ns = find(nid);
        return ns != kNoSlot && slots_[ns].group() != nullptr;
    };
    // Frees a neighbour, emptying (5, 6) or deep-freeing (11, 12) it when it is a group.
    auto free_neighbour = [&](std::optional<std::int32_t> n, bool deep) {
        if (!n) return;
        if (is_group(*n))
            deep ? deep_free(*n, sink) : free_all(*n, sink);
        else
            free(*n, sink);
    };

    switch (code) {
        case 1:
            break;  // paused while rendering
        case 2:
            free(id, sink);
            break;
        case 3:
            free(id, sink);
            if (prev) free(*prev, sink);
            break;
        case 4:
            free(id, sink);
            if (next) free(*next, sink);
            break;
        case 5:
            free(id, sink);
            free_neighbour(prev, false);
            break;
        case 6:
            free(id, sink);
            free_neighbour(next, false);
            break;
        case 7:
            while (auto p = sibling_id(id, -1)) free(*p, sink);
            free(id, sink);
            break;
        case 8:
            while (auto n = sibling_id(id, +1)) free(*n, sink);
            free(id, sink);
            break;
        case 9:
            free(id, sink);
            if (prev) set_paused(*prev, true);
            break;
        case 10:
            free(id, sink);
            if (next) set_paused(*next, true);
            break;
        case 11:
            free(id, sink);
            free_neighbour(prev, true);
            break;
        case 12:
            free(id, sink);
            free_neighbour(next, true);
            break;
        case 13:
            free_all(slots_[slots_[s].parent].id, sink);
            break;
        case 14: {
            const std::int32_t parent_id = slots_[slots_[s].parent].id;
            free(parent_id == 0 ? id : parent_id, sink);
            break;
        }
        case 15:
            free(id, sink);
            if (next) set_paused(*next, false);
            break;
    }
}

void NodeTree::render_synth(std::uint32_t slot, const dsp::ProcessCtx& ctx) noexcept {
    const std::size_t start = slots_[slot].start;
    if (start > ctx.offset) {
        // Added at frame `start` of this pass: it renders from there.
        const std::size_t end = ctx.offset + ctx.frames;
        if (start >= end) return;
        dsp::ProcessCtx late = ctx;
        late.offset = start;
        late.frames = end - start;
        slots_[slot].synth()->node->process(late);
    } else {
        slots_[slot].synth()->node->process(ctx);
    }
    finish_synth(slot);
}

void NodeTree::recheck_split_free(std::uint32_t slot) noexcept {
    SynthEntry* e = slots_[slot].synth();
    if (e == nullptr || !e->split_free || e->node->split_free()) return;
    e->split_free = false;
    ++split_bound_;
}

void NodeTree::end_deferred() noexcept {
    for (const std::uint32_t s : deferred_) slots_[s].start = 0;
    deferred_.clear();
}

void NodeTree::finish_synth(std::uint32_t slot) noexcept {
    NodeSlot& ns = slots_[slot];
    const SynthEntry& entry = *ns.synth();
    if (!entry.may_finish_or_reply) return;
    const std::uint8_t code = entry.done_byte != nullptr ? *entry.done_byte : entry.node->done_action();
    if (code == 1) {
        ns.paused = true;
    } else if (code != 0) {
        const std::size_t k = done_len_.fetch_add(1, std::memory_order_relaxed);
        if (k < slots_.size()) {
            done_ids_[k] = ns.id;
            done_codes_[k] = code;
        }
    }
    if (entry.has_replies) {
        const std::size_t k = reply_len_.fetch_add(1, std::memory_order_relaxed);
        if (k < slots_.size()) reply_slots_[k] = slot;
    }
}

void NodeTree::process_index(std::uint32_t slot, const dsp::ProcessCtx& ctx, StageRunner* runner) noexcept {
    NodeSlot& ns = slots_[slot];
    if (!ns.occupied() || ns.paused) return;
    if (ns.synth()) {
        render_synth(slot, ctx);
        return;
    }
    const Group& g = *ns.group();
    // The root of a deep tree renders from the walk order (a sequential
    // root only: a parallel one is cut into stages below it).
    const bool root = slot == 0 && !g.parallel && lanes_[0].top == 0;
    if (root && deep_) {
        if (order_epoch_ != usage_epoch_) make_order();
        if (deep_) {
            walk_order(ctx, runner);
            return;
        }
    }
    const std::size_t depth = walk(0, g.children.data(), g.children.size(), g.parallel, ctx, runner);
    if (root && depth > kDeepTree) deep_ = true;
}

void NodeTree::process_index_seq(std::uint32_t slot, const dsp::ProcessCtx& ctx, std::size_t lane) noexcept {
    NodeSlot& ns = slots_[slot];
    if (!ns.occupied() || ns.paused) return;
    if (ns.synth()) {
        render_synth(slot, ctx);
        return;
    }
    const Group& g = *ns.group();
    (void)walk(lane, g.children.data(), g.children.size(), false, ctx, nullptr);
}

void NodeTree::process_run(const std::uint32_t* children, std::size_t n, const dsp::ProcessCtx& ctx,
                           StageRunner* runner, std::size_t lane) noexcept {
    (void)walk(lane, children, n, false, ctx, runner);
}

void NodeTree::make_order() noexcept {
    WalkLane& l = lanes_[0];
    WalkFrame* const frames = l.frames.get();
    const std::size_t cap = walk_capacity_;
    const std::size_t base = l.top;
    std::size_t top = base;
    std::size_t deepest = 0;
    order_len_ = 0;
    const Group& root = *slots_[0].group();
    if (!root.children.empty() && top < cap)
        frames[top++] = WalkFrame{root.children.data(), static_cast<std::uint32_t>(root.children.size()), 0, 0, false};
    // A frame's stage_end holds its group's entry, so that the group learns
    // how many entries lie below it once its children are listed.
    while (top > base) {
        WalkFrame& f = frames[top - 1];
        if (f.next == f.n) {
            if (top - 1 > base) order_[f.stage_end].skip = static_cast<std::uint32_t>(order_len_ - f.stage_end - 1);
            --top;
            continue;
        }
        const std::uint32_t child = f.children[f.next++];
        const auto at = static_cast<std::uint32_t>(order_len_);
        order_[order_len_++] = OrderEntry{child, 0};
        const Group* g = slots_[child].group();
        if (g == nullptr || g->children.empty() || top == cap) continue;
        frames[top++] = WalkFrame{g->children.data(), static_cast<std::uint32_t>(g->children.size()), 0, at, false};
        deepest = std::max(deepest, top - base);
    }
    order_epoch_ = usage_epoch_;
    deep_ = deepest > kDeepTree;
}

template <bool kInOrder, class SlotAt>
bool NodeTree::render_batch(std::size_t& i, std::size_t n, const void* key, std::uint32_t parent,
                                   const dsp::ProcessCtx& ctx, SlotAt slot_at) noexcept {
    std::uint32_t batch_slots[kMaxBatch];
    SynthNode* nodes[kMaxBatch];
    bool asks = false;  // some synth of the batch may finish or reply
    std::size_t m = 0;
    std::size_t j = i;
    for (; j < n && m < kMaxBatch; ++j) {
        const std::uint32_t s = slot_at(j);
        NodeSlot& o = slots_[s];
        if constexpr (kInOrder) {
            if (!o.occupied() || o.parent != parent) break;
        } else {
            if (!o.occupied()) continue;
        }
        // A paused synth renders nothing either way.
        if (o.paused && o.synth() != nullptr) continue;
        const SynthEntry* oe = o.synth();
        if (oe == nullptr || oe->batch_key != key || o.start > ctx.offset) break;
        batch_slots[m] = s;
        nodes[m] = oe->node.get();
        asks |= oe->may_finish_or_reply;
        ++m;
    }
    if (m <= 1) return false;
    nodes[0]->process_batch(nodes, m, ctx);
    for (std::size_t k = 0; asks && k < m; ++k) finish_synth(batch_slots[k]);
    i = j;
    return true;
}

// The same order and the same batches as walk's sequential frames: a run
// of synths ends at a node of another parent (the order leaves the group),
// another key, a group or a synth that starts later in the pass.
void NodeTree::walk_order(const dsp::ProcessCtx& ctx, StageRunner* runner) noexcept {
    const OrderEntry* const order = order_.get();
    const std::size_t n = order_len_;
    std::size_t i = 0;
    while (i < n) {
        const OrderEntry e = order[i];
        NodeSlot& ns = slots_[e.slot];
        if (!ns.occupied() || ns.paused) {
            i += 1 + e.skip;
            continue;
        }
        if (const SynthEntry* se = ns.synth()) {
            const void* key = ns.start <= ctx.offset ? se->batch_key : nullptr;
            if (key != nullptr) {
                if (render_batch<true>(i, n, key, ns.parent, ctx, [order](std::size_t j) { return order[j].slot; }))
                    continue;
            }
            render_synth(e.slot, ctx);
            ++i;
            continue;
        }
        const Group& g = *ns.group();
        if (g.parallel) {
            // Stage by stage (or, without a runner, one child after another,
            // as walk does), then on past the entries below it.
            (void)walk(0, g.children.data(), g.children.size(), runner != nullptr, ctx, runner);
            i += 1 + e.skip;
            continue;
        }
        ++i;  // its children follow
    }
}

// The walk keeps what recursion would keep on the thread's stack in frames of
// its own, allocated with the tree: nesting as deep as the table allows costs
// no stack and no allocation. A sequential frame's loop keeps its position in
// registers and writes it back only when it descends into a group.
std::size_t NodeTree::walk(std::size_t lane, const std::uint32_t* first_children, std::size_t first_n,
                           bool first_parallel, const dsp::ProcessCtx& ctx, StageRunner* runner) noexcept {
    if (first_n == 0) return 0;
    WalkLane& l = lanes_[lane];
    WalkFrame* const frames = l.frames.get();
    const std::size_t cap = walk_capacity_;
    // A walk of the audio thread's share of a stage begins above the frames
    // of the walk that published the stage.
    const std::size_t base = l.top;
    std::size_t top = base;
    if (top == cap) return 0;
    frames[top++] = WalkFrame{first_children, static_cast<std::uint32_t>(first_n), 0, 0, first_parallel};
    std::size_t deepest = 1;

    // Opens a group's frame; false when there is nothing to walk in it. The
    // stack holds a frame per group on the path, so it never runs out; a
    // group it could not hold would be passed over, not overrun the stack.
    const auto open = [&](const Group& g, bool parallel) noexcept {
        if (g.children.size() == 0 || top == cap) return false;
        frames[top++] = WalkFrame{g.children.data(), static_cast<std::uint32_t>(g.children.size()), 0, 0, parallel};
        deepest = std::max(deepest, top - base);
        return true;
    };

    while (top > base) {
        WalkFrame& f = frames[top - 1];
        const std::uint32_t* const children = f.children;
        const std::size_t n = f.n;
        if (!f.parallel) {
            // A sequential group's children in order; runs of sibling synths
            // with one batch key render together.
            std::size_t i = f.next;
            bool descended = false;
            while (i < n) {
                const std::uint32_t first = children[i];
                NodeSlot& ns = slots_[first];
                const SynthEntry* se = ns.synth();
                // A synth that starts later in the pass renders on its own.
                const void* key =
                    (se != nullptr && !ns.paused && ns.start <= ctx.offset) ? se->batch_key : nullptr;
                if (key != nullptr) {
                    if (render_batch<false>(i, n, key, ns.parent, ctx,
                                            [children](std::size_t j) { return children[j]; }))
                        continue;
                }
                ++i;
                if (!ns.occupied() || ns.paused) continue;
                if (se != nullptr) {
                    render_synth(first, ctx);
                    continue;
                }
                // Without a runner (a worker's share) every group below is
                // rendered as a sequential one.
                const Group& g = *ns.group();
                f.next = static_cast<std::uint32_t>(i);
                if (open(g, runner != nullptr && g.parallel)) {
                    descended = true;
                    break;
                }
            }
            if (!descended) --top;
            continue;
        }

        // A parallel group, stage by stage: the children of a stage touch
        // disjoint buses and render together on the workers, or one after
        // another on this thread.
        if (f.next < f.stage_end) {
            const std::uint32_t child = children[f.next++];
            NodeSlot& ns = slots_[child];
            if (!ns.occupied() || ns.paused) continue;
            if (ns.synth() != nullptr) {
                render_synth(child, ctx);
                continue;
            }
            const Group& g = *ns.group();
            (void)open(g, g.parallel);
            continue;
        }
        if (f.next >= n) {
            --top;
            continue;
        }
        const std::size_t start = f.next;
        std::size_t i = start;
        BusUsage stage = subtree_usage(children[i]);
        ++i;
        // An opaque child always runs alone; otherwise the stage grows while the
        // next child neither writes what the stage touches nor reads what it writes.
        if (!stage.opaque) {
            while (i < n) {
                const BusUsage u = subtree_usage(children[i]);
                if (u.opaque || (u.writes & (stage.reads | stage.writes)) != 0 || (u.reads & stage.writes) != 0)
                    break;
                stage.merge(u);
                ++i;
            }
        }
        const std::size_t count = i - start;
        f.stage_end = static_cast<std::uint32_t>(i);
        if (count == 1 || runner == nullptr) continue;  // its children one at a time, as above
        f.next = static_cast<std::uint32_t>(i);
        if (runner->renders_inline()) {
            // The stage as one run of siblings.
            if (top < cap) frames[top++] = WalkFrame{children + start, static_cast<std::uint32_t>(count), 0, 0, false};
            continue;
        }
        l.top = top;
        runner->run_stage(*this, children + start, count, ctx);
        l.top = base;
    }
    return deepest;
}

// Both counts are taken after the block's passes, once any worker that added
// to them has handed its stage back, so a plain load that reads 0 means that
// nothing was recorded; only then is the locked exchange (a full barrier that
// waits for the block's stores to drain) skipped.
std::size_t NodeTree::take_done_count() noexcept {
    if (done_len_.load(std::memory_order_relaxed) == 0) return 0;
    return std::min(done_len_.exchange(0, std::memory_order_acquire), slots_.size());
}

std::size_t NodeTree::take_reply_count() noexcept {
    if (reply_len_.load(std::memory_order_relaxed) == 0) return 0;
    return std::min(reply_len_.exchange(0, std::memory_order_acquire), slots_.size());
}

}  // namespace tarnweave::node

// The audio thread's tree of synths and groups.
//
// A fixed table of max_nodes slots, allocated once, so that adding, moving and
// freeing nodes never allocates on the audio thread. Slot 0 holds the root
// group (id 0), which can be neither freed nor replaced. Whatever leaves the
// tree goes to a FreeSink, which ships it to the server thread for dropping.
//
// Nodes are found by id through an id -> slot index (an open-addressing hash
// table with at least twice max_nodes entries, linear probing, entries moved
// back on removal instead of tombstones; runs of eight consecutive ids share
// one cache line of it, see home), and free slots through a two-level bitmap
// of occupied slots, so that adding and freeing a node costs the same with a
// table of a thousand slots as with one of a million. Both are sized at
// construction and kept in step with the slots by insert and free_subtree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/fixed_list.hpp"
#include "core/large_alloc.hpp"
#include "src/dsp/process_ctx.hpp"
#include "src/node/bus_usage.hpp"
#include "src/node/synth_node.hpp"

namespace tarnweave::node {

// An ordered list of children (slot indices) with a capacity fixed at creation.
struct Group {
    FixedList<std::uint32_t> children;
    // The union of the subtree's bus usage as the tree last worked it out,
    // valid while usage_epoch equals the tree's (0: never worked out).
    BusUsage usage_cache{};
    std::uint64_t usage_epoch = 0;
    bool parallel = false;

    // Room for max(capacity, 1) children; made on the server thread.
    static Group with_capacity(std::size_t capacity) {
        return Group{FixedList<std::uint32_t>(capacity ? capacity : 1)};
    }
};

struct SynthEntry {
    SynthEntry() = default;
    SynthEntry(std::unique_ptr<SynthNode> n, const BusUsage& u) noexcept : node(std::move(n)), usage(u) {}

    // What rendering reads comes first, in the slot's first cache line
    // (see NodeSlot).
    std::unique_ptr<SynthNode> node;
    const void* batch_key = nullptr;  // the node's, taken when it enters the tree
    const std::uint8_t* done_byte = nullptr;  // likewise
    bool may_finish_or_reply = true;  // likewise
    bool has_replies = true;          // likewise
    bool split_free = false;          // likewise, until a control is mapped
    BusUsage usage;
};

using NodeKind = std::variant<SynthEntry, Group>;

// A node that has left the tree, with its own id and its parent's id (-1 when
// the parent slot was empty).
struct FreedNode {
    NodeKind kind;
    std::int32_t id = 0;
    std::int32_t parent = -1;
    [[nodiscard]] bool is_group() const noexcept { return kind.index() == 1; }
};

// Receives every node that leaves the tree, one at a time.
class FreeSink {
  public:
    virtual void consume(FreedNode&& node) noexcept = 0;

  protected:
    ~FreeSink() = default;
};

class NodeTree;

// Renders a stage of a parallel group: children that touch disjoint buses.
class StageRunner {
  public:
    virtual void run_stage(NodeTree& tree, const std::uint32_t* children, std::size_t count,
                           const dsp::ProcessCtx& ctx) noexcept = 0;
    // True when run_stage would only render the stage on the calling thread,
    // as NodeTree::process_run with this runner does (no worker threads):
    // the tree's walk then renders the stage itself and stays one loop,
    // however deeply such stages nest.
    [[nodiscard]] virtual bool renders_inline() const noexcept = 0;

  protected:
    ~StageRunner() = default;
};

// Two cache lines: a pass over a group's synths reads the first (the flags
// and the entry's render fields) and the variant's index at the end of the
// second.
struct NodeSlot {
    bool paused = false;
    // A synth added in the middle of the current block by a bundle whose
    // frame did not split it (see NodeTree::insert): it renders from this
    // frame on; 0 once the block is over.
    std::uint8_t start = 0;
    std::uint32_t parent = 0;  // slot index of the parent group (unused for the root)
    std::int32_t id = 0;
    std::variant<std::monostate, SynthEntry, Group> kind;

    [[nodiscard]] bool occupied() const noexcept { return kind.index() != 0; }
    [[nodiscard]] SynthEntry* synth() noexcept { return std::get_if<SynthEntry>(&kind); }
    [[nodiscard]] Group* group() noexcept { return std::get_if<Group>(&kind); }
};
static_assert(sizeof(NodeSlot) == 128);

class NodeTree {
  public:
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    // `lanes`: the threads that may walk the tree at once, each with a walk
    // stack of its own (lane 0 the audio thread, lane w + 1 DSP worker w).
    explicit NodeTree(std::size_t max_nodes, std::size_t lanes = 1);
    static NodeTree with_capacity(std::size_t max_nodes) { return NodeTree(max_nodes); }

    NodeTree(NodeTree&&) = delete;
    NodeTree& operator=(NodeTree&&) = delete;

    // Refusal returns nullopt and leaves `kind` untouched; success moves it in
    // and returns the id of the group the node entered.
    // `start` (0 < start < 64) marks a synth added in the middle of the
    // current block by a bundle whose frame does not split it: it renders
    // from that frame of the block on (see end_deferred).
    std::optional<std::int32_t> insert(std::int32_t id, NodeKind& kind, std::int32_t target,
                                       std::uint8_t add_action, FreeSink& sink,
                                       std::size_t start = 0) noexcept;
    bool free(std::int32_t id, FreeSink& sink) noexcept;
    void free_all(std::int32_t group_id, FreeSink& sink) noexcept;
    void deep_free(std::int32_t group_id, FreeSink& sink) noexcept;
    // Move actions: 0 before, 1 after, 3 tail, anything else head.
    bool move_node(std::int32_t id, std::int32_t target, std::uint8_t move_action) noexcept;
    bool set_paused(std::int32_t id, bool paused) noexcept;
    // A synth's bus usage; false (nothing changed) when the id names no synth.
    bool set_usage(std::int32_t id, const BusUsage& usage) noexcept;
    void apply_done_action(std::int32_t id, std::uint8_t code, FreeSink& sink) noexcept;

    // Renders the node in `slot` and its subtree: a parallel group stage by
    // stage (through `runner` when it is not null). On the audio thread (lane 0).
    void process_index(std::uint32_t slot, const dsp::ProcessCtx& ctx, StageRunner* runner) noexcept;
    // The same with every group of the subtree rendered as a sequential one
    // (a DSP worker's share of a stage), on the walk stack of `lane`.
    void process_index_seq(std::uint32_t slot, const dsp::ProcessCtx& ctx, std::size_t lane = 0) noexcept;
    // Renders `n` sibling nodes in order, runs of synths of one batch key
    // together: process_index on each that renders alone, or
    // process_index_seq when `runner` is null. A sequential group's children
    // go through here, and so do the members of a stage, which touch
    // disjoint buses and so render the same together or alone.
    void process_run(const std::uint32_t* children, std::size_t n, const dsp::ProcessCtx& ctx,
                     StageRunner* runner, std::size_t lane = 0) noexcept;
    [[nodiscard]] std::size_t lanes() const noexcept { return lane_count_; }

    static constexpr std::size_t kMaxBatch = node::kMaxBatch;

    // Calls need not stop where a bundle only adds nodes when every synth in
    // the tree renders the same across a call boundary (SynthNode::split_free).
    [[nodiscard]] bool calls_split_free() const noexcept { return split_bound_ == 0; }
    // Asks the synth in `slot` again after one of its controls was mapped.
    void recheck_split_free(std::uint32_t slot) noexcept;
    // Room to start `n` more synths in the middle of this block.
    [[nodiscard]] bool can_defer(std::size_t n) const noexcept {
        return deferred_.capacity() - deferred_.size() >= n;
    }
    // At the end of a block: deferred synths render whole blocks from now on.
    void end_deferred() noexcept;

    // Lookups.
    [[nodiscard]] std::uint32_t find(std::int32_t id) const noexcept;
    [[nodiscard]] Group* group_of(std::uint32_t slot) noexcept;
    [[nodiscard]] std::optional<std::int32_t> sibling_id(std::int32_t id, int direction) const noexcept;
    // A group's answer is kept until the tree's structure or a synth's usage
    // next changes, so a steady parallel group is not walked every block.
    [[nodiscard]] BusUsage subtree_usage(std::uint32_t slot) noexcept;
    [[nodiscard]] NodeSlot& slot(std::uint32_t i) noexcept { return slots_[i]; }
    [[nodiscard]] const NodeSlot& slot(std::uint32_t i) const noexcept { return slots_[i]; }
    [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }
    // Ids of a group's children in order (for inspection off the hot path).
    [[nodiscard]] std::vector<std::int32_t> child_ids(std::int32_t group_id) const;

    // Counters, copied into the engine's statistics after every block.
    [[nodiscard]] std::size_t synths() const noexcept { return synths_; }
    [[nodiscard]] std::size_t groups() const noexcept { return groups_; }
    [[nodiscard]] std::size_t ugens() const noexcept { return ugens_; }

    // Done actions and reply requests recorded during the block. take_* swaps
    // the count to 0 and returns how many entries are valid.
    std::size_t take_done_count() noexcept;
    [[nodiscard]] std::pair<std::int32_t, std::uint8_t> done_entry(std::size_t i) const noexcept {
        return {done_ids_[i], done_codes_[i]};
    }
    std::size_t take_reply_count() noexcept;
    [[nodiscard]] std::uint32_t reply_slot(std::size_t i) const noexcept { return reply_slots_[i]; }

  private:
    // One entry of the id index; slot kNoSlot marks an empty entry.
    struct IndexEntry {
        std::int32_t id = 0;
        std::uint32_t slot = kNoSlot;
    };

    [[nodiscard]] std::size_t home(std::int32_t id) const noexcept;
    void index_add(std::int32_t id, std::uint32_t slot) noexcept;
    void index_remove(std::int32_t id) noexcept;
    void mark_occupied(std::uint32_t slot, bool occupied) noexcept;

    void unlink(std::uint32_t slot) noexcept;
    void free_subtree(std::uint32_t slot, std::int32_t parent_id, FreeSink& sink) noexcept;
    std::size_t index_in_parent(std::uint32_t slot) const noexcept;
    std::uint32_t lowest_free_slot() const noexcept;
    bool is_inside(std::uint32_t slot, std::uint32_t ancestor) const noexcept;
    void render_synth(std::uint32_t slot, const dsp::ProcessCtx& ctx) noexcept;
    // What follows a synth's rendering: its done action and reply request.
    void finish_synth(std::uint32_t slot) noexcept;
    // Gathers the run of started synths with batch key `key` that begins at
    // position `i` of a sibling list of `n` (`slot_at(j)`: the slot at j;
    // paused synths are passed over) and, when it holds more than one,
    // renders it as one batch, moves `i` past it and returns true.
    // `kInOrder`: the list is the tree's walk order, where an
    // empty slot or another parent's node ends the run; a group's own
    // child list passes over empty slots.
    template <bool kInOrder, class SlotAt>
    bool render_batch(std::size_t& i, std::size_t n, const void* key, std::uint32_t parent,
                      const dsp::ProcessCtx& ctx, SlotAt slot_at) noexcept;
    // One open group (or run of siblings) of a walk: its children, the next
    // one to render and, for a parallel group, the end of the stage being
    // rendered one child at a time.
    struct WalkFrame {
        const std::uint32_t* children = nullptr;
        std::uint32_t n = 0;
        std::uint32_t next = 0;
        std::uint32_t stage_end = 0;
        bool parallel = false;
    };
    // A thread's walk stack, on cache lines of its own. Room for one frame
    // per slot and two more: a walk holds a frame per group on its path, and
    // the audio thread's share of a stage walks on above the frames of the
    // walk that published the stage.
    struct alignas(64) WalkLane {
        std::unique_ptr<WalkFrame[]> frames;
        std::size_t top = 0;
    };
    // Renders `n` siblings and everything below them, depth first, without
    // recursion: the open groups are frames on the lane's stack. `parallel`:
    // the siblings are a parallel group's children, rendered stage by stage.
    // Below a sequential run a parallel group is rendered as one only when
    // `runner` is not null (a null runner is a worker's sequential share).
    // Returns the most groups that were open at once.
    std::size_t walk(std::size_t lane, const std::uint32_t* children, std::size_t n, bool parallel,
                     const dsp::ProcessCtx& ctx, StageRunner* runner) noexcept;

    // A deep tree in walk order. Walking a tree group by group reads each
    // group's child list only once its own slot is known, one wait for
    // memory after another down the levels, so a chain of nested groups costs
    // many times what as many groups side by side do. A tree more than
    // kDeepTree groups deep is instead rendered from a list of its nodes in
    // the order the walk meets them, made once after each change of the
    // tree's structure and read front to back: every node costs the same
    // whatever its depth. `skip` is the number of entries below a group.
    struct OrderEntry {
        std::uint32_t slot = 0;
        std::uint32_t skip = 0;
    };
    static constexpr std::size_t kDeepTree = 16;
    // Lists the whole tree under the root in order_ and tells whether it is
    // deep enough to be rendered from it; on the audio thread, on lane 0.
    void make_order() noexcept;
    // Renders the root's subtree from order_: runs of sibling synths of one
    // batch key together, paused nodes and their subtrees passed over, and
    // a parallel group through walk (stage by stage) with its entries skipped.
    void walk_order(const dsp::ProcessCtx& ctx, StageRunner* runner) noexcept;

    std::vector<NodeSlot, LargeAllocator<NodeSlot>> slots_;
    // A power of two of entries, at least 2 x slots and 16: never full. The
    // entries are 64-byte aligned, eight to a cache line.
    struct AlignedFree {
        void operator()(IndexEntry* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
    };
    std::unique_ptr<IndexEntry[], AlignedFree> index_;
    std::size_t index_mask_ = 0;  // entries - 1
    unsigned line_shift_ = 0;     // 64 - log2(cache lines of the index)
    // Bit s of occupied_ is set while slot s is occupied (bits past the last
    // slot stay set); bit w of full_words_ while word w of occupied_ is all set.
    std::vector<std::uint64_t> occupied_;
    std::vector<std::uint64_t> full_words_;
    FixedList<std::uint32_t> scratch_;  // deep-free and usage work stack
    FixedList<std::pair<std::uint32_t, std::int32_t>> free_stack_;

    // Appended concurrently by the audio thread and DSP workers during a stage
    // (fetch_add claims an entry); read by the audio thread after the block.
    std::unique_ptr<std::int32_t[]> done_ids_;
    std::unique_ptr<std::uint8_t[]> done_codes_;
    std::atomic<std::size_t> done_len_{0};
    std::unique_ptr<std::uint32_t[]> reply_slots_;
    std::atomic<std::size_t> reply_len_{0};

    // Raised by every change of structure or usage: the groups' usage caches
    // of older epochs are stale.
    std::uint64_t usage_epoch_ = 1;
    std::size_t split_bound_ = 0;        // synths in the tree that are not split free
    FixedList<std::uint32_t> deferred_;  // slots given a start this block

    std::unique_ptr<WalkLane[]> lanes_;
    std::size_t lane_count_ = 0;
    std::size_t walk_capacity_ = 0;  // frames per lane

    // The walk order (one entry per slot but the root's), valid while
    // order_epoch_ equals usage_epoch_, and whether the root's subtree is
    // rendered from it: the last walk from the root, or the last listing,
    // found the tree more than kDeepTree groups deep.
    std::unique_ptr<OrderEntry[]> order_;
    std::size_t order_len_ = 0;
    std::uint64_t order_epoch_ = 0;
    bool deep_ = false;

    std::size_t synths_ = 0;
    std::size_t groups_ = 1;
    std::size_t ugens_ = 0;
};

}  // namespace tarnweave::node

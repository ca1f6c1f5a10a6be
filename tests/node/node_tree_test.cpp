#include "src/node/node_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_synths.hpp"

using namespace tarnweave;
using namespace tarnweave::node;
using tw_test::ProbeSynth;

namespace {

struct Freed {
    std::int32_t id, parent;
    bool group;
    bool operator==(const Freed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Freed& f) {
    return os << (f.group ? "G" : "S") << f.id << "<" << f.parent;
}

struct RecordingSink final : FreeSink {
    std::vector<Freed> freed;
    void consume(FreedNode&& n) noexcept override { freed.push_back({n.id, n.parent, n.is_group()}); }
};

NodeKind synth(int bus = -1, float value = 0.0f) {
    return SynthEntry{std::make_unique<ProbeSynth>(bus, value), {}};
}
NodeKind group(std::size_t cap = 16) {
    return Group::with_capacity(cap);
}

struct Tree {
    explicit Tree(std::size_t max_nodes = 64) : tree(max_nodes) {}
    NodeTree tree;
    RecordingSink sink;

    bool add(std::int32_t id, NodeKind kind, std::int32_t target, std::uint8_t action) {
        return tree.insert(id, kind, target, action, sink).has_value();
    }
    std::vector<std::int32_t> kids(std::int32_t g) const { return tree.child_ids(g); }
    // Every id in the tree, depth first, groups written as "id[children]".
    std::string shape(std::int32_t g = 0) const {
        std::string s;
        for (std::int32_t c : tree.child_ids(g)) {
            if (!s.empty()) s += ' ';
            s += std::to_string(c);
            const auto slot = tree.find(c);
            if (std::holds_alternative<Group>(tree.slot(slot).kind)) s += "[" + shape(c) + "]";
        }
        return s;
    }
    bool paused(std::int32_t id) const { return tree.slot(tree.find(id)).paused; }
};

}  // namespace

TEST(NodeTree, AddActionsPlaceTheNodeWhereAsked) {
    struct Case {
        std::uint8_t action;
        std::int32_t target;
        std::string expect;
    };
    // Start: root [1 2 3], then add node 9.
    const Case cases[] = {
        {0, 0, "9 1 2 3"}, {1, 0, "1 2 3 9"}, {2, 2, "1 9 2 3"}, {3, 2, "1 2 9 3"},
        {3, 3, "1 2 3 9"}, {4, 2, "1 9 3"},   {7, 3, "1 2 9"},
    };
    for (const auto& c : cases) {
        Tree t;
        for (int id : {1, 2, 3}) ASSERT_TRUE(t.add(id, synth(), 0, 1));
        ASSERT_TRUE(t.add(9, synth(), c.target, c.action)) << int(c.action);
        EXPECT_EQ(t.shape(), c.expect) << "action " << int(c.action) << " target " << c.target;
    }
}

TEST(NodeTree, InsertRefusalsHandTheNodeBack) {
    Tree t;
    ASSERT_TRUE(t.add(1, synth(), 0, 0));
    ASSERT_TRUE(t.add(2, group(4), 0, 1));
    for (int id : {20, 21, 22, 23}) ASSERT_TRUE(t.add(id, synth(), 2, 1));
    struct Case {
        const char* what;
        std::int32_t id, target;
        std::uint8_t action;
    };
    const Case cases[] = {
        {"id 0", 0, 0, 0},
        {"duplicate id", 1, 0, 0},
        {"missing target", 5, 77, 0},
        {"before root", 5, 0, 2},
        {"after root", 5, 0, 3},
        {"replace root", 5, 0, 4},
        {"head on synth", 5, 1, 0},
        {"tail on synth", 5, 1, 1},
        {"full group tail", 5, 2, 1},
        {"full group before", 5, 20, 2},
    };
    for (const auto& c : cases) {
        NodeKind k = synth();
        auto* raw = std::get<SynthEntry>(k).node.get();
        EXPECT_FALSE(t.tree.insert(c.id, k, c.target, c.action, t.sink)) << c.what;
        ASSERT_TRUE(std::holds_alternative<SynthEntry>(k)) << c.what;
        EXPECT_EQ(std::get<SynthEntry>(k).node.get(), raw) << c.what << ": the same node comes back";
    }
    // Replacing inside a full group needs no room.
    EXPECT_TRUE(t.add(30, synth(), 21, 4));
    EXPECT_EQ(t.kids(2), (std::vector<std::int32_t>{20, 30, 22, 23}));

    Tree small(3);  // root + 2 slots
    ASSERT_TRUE(small.add(1, synth(), 0, 0));
    ASSERT_TRUE(small.add(2, synth(), 0, 0));
    NodeKind k = synth();
    EXPECT_FALSE(small.tree.insert(3, k, 0, 0, small.sink)) << "no free slot";
}

TEST(NodeTree, ReplacingAGroupFreesItsSubtreeGroupFirstChildrenLastToFirst) {
    Tree t;
    ASSERT_TRUE(t.add(1, synth(), 0, 1));
    ASSERT_TRUE(t.add(2, group(), 0, 1));
    ASSERT_TRUE(t.add(3, synth(), 0, 1));
    ASSERT_TRUE(t.add(20, synth(), 2, 1));
    ASSERT_TRUE(t.add(21, group(), 2, 1));
    ASSERT_TRUE(t.add(210, synth(), 21, 1));
    ASSERT_TRUE(t.add(22, synth(), 2, 1));
    ASSERT_TRUE(t.add(9, synth(), 2, 4));
    EXPECT_EQ(t.shape(), "1 9 3");
    const std::vector<Freed> expect = {
        {2, 0, true}, {22, 2, false}, {21, 2, true}, {210, 21, false}, {20, 2, false}};
    EXPECT_EQ(t.sink.freed, expect);
    EXPECT_EQ(t.tree.synths(), 3u);
    EXPECT_EQ(t.tree.groups(), 1u);
}

TEST(NodeTree, MoveActions) {
    struct Case {
        std::int32_t id, target;
        std::uint8_t action;
        bool moved;
        std::string expect;
    };
    // Start: root [1 2 3 4[40 41]].
    const Case cases[] = {
        {1, 3, 0, true, "2 1 3 4[40 41]"},   {1, 3, 1, true, "2 3 1 4[40 41]"},
        {3, 4, 2, true, "1 2 4[3 40 41]"},   {3, 4, 3, true, "1 2 4[40 41 3]"},
        {3, 4, 9, true, "1 2 4[3 40 41]"},   {40, 1, 0, true, "40 1 2 3 4[41]"},
        {4, 40, 1, false, "1 2 3 4[40 41]"}, {4, 4, 2, false, "1 2 3 4[40 41]"},
        {1, 2, 2, false, "1 2 3 4[40 41]"},  {1, 0, 0, false, "1 2 3 4[40 41]"},
        {0, 4, 2, false, "1 2 3 4[40 41]"},  {99, 4, 2, false, "1 2 3 4[40 41]"},
        {41, 40, 0, true, "1 2 3 4[41 40]"},
    };
    for (const auto& c : cases) {
        Tree t;
        for (int id : {1, 2, 3}) ASSERT_TRUE(t.add(id, synth(), 0, 1));
        ASSERT_TRUE(t.add(4, group(), 0, 1));
        ASSERT_TRUE(t.add(40, synth(), 4, 1));
        ASSERT_TRUE(t.add(41, synth(), 4, 1));
        EXPECT_EQ(t.tree.move_node(c.id, c.target, c.action), c.moved) << c.id << "->" << c.target;
        EXPECT_EQ(t.shape(), c.expect) << c.id << "->" << c.target << " action " << int(c.action);
    }
}

TEST(NodeTree, MovesRespectCapacityExceptWithinTheSameGroup) {
    Tree t;
    ASSERT_TRUE(t.add(1, group(4), 0, 1));
    for (int id : {10, 11, 12, 13}) ASSERT_TRUE(t.add(id, synth(), 1, 1));
    ASSERT_TRUE(t.add(2, synth(), 0, 1));
    EXPECT_FALSE(t.tree.move_node(2, 1, 2)) << "a full group takes no newcomer";
    EXPECT_TRUE(t.tree.move_node(13, 1, 2));
    EXPECT_EQ(t.kids(1), (std::vector<std::int32_t>{13, 10, 11, 12}));
    // A group cannot move into its own subtree.
    ASSERT_TRUE(t.add(3, group(), 0, 1));
    ASSERT_TRUE(t.add(30, group(), 3, 1));
    EXPECT_FALSE(t.tree.move_node(3, 30, 2));
}

TEST(NodeTree, FreeFreeAllAndDeepFreeOrders) {
    Tree t;
    ASSERT_TRUE(t.add(1, group(), 0, 1));
    ASSERT_TRUE(t.add(10, synth(), 1, 1));  // A
    ASSERT_TRUE(t.add(11, group(), 1, 1));  // G
    ASSERT_TRUE(t.add(110, synth(), 11, 1));
    ASSERT_TRUE(t.add(12, synth(), 1, 1));  // B

    Tree t2;  // same shape for free_all
    ASSERT_TRUE(t2.add(1, group(), 0, 1));
    ASSERT_TRUE(t2.add(10, synth(), 1, 1));
    ASSERT_TRUE(t2.add(11, group(), 1, 1));
    ASSERT_TRUE(t2.add(110, synth(), 11, 1));
    ASSERT_TRUE(t2.add(12, synth(), 1, 1));

    t.tree.deep_free(1, t.sink);
    EXPECT_EQ(t.sink.freed, (std::vector<Freed>{{10, 1, false}, {12, 1, false}, {110, 11, false}}));
    EXPECT_EQ(t.shape(), "1[11[]]");

    t2.tree.free_all(1, t2.sink);
    EXPECT_EQ(t2.sink.freed,
              (std::vector<Freed>{{12, 1, false}, {11, 1, true}, {110, 11, false}, {10, 1, false}}));
    EXPECT_EQ(t2.shape(), "1[]");

    EXPECT_FALSE(t2.tree.free(0, t2.sink)) << "the root is never freed";
    EXPECT_FALSE(t2.tree.free(55, t2.sink));
    t2.tree.free_all(0, t2.sink);
    EXPECT_EQ(t2.shape(), "");
    EXPECT_EQ(t2.tree.groups(), 1u);
    EXPECT_EQ(t2.tree.synths(), 0u);
}

TEST(NodeTree, DoneActionsOnATree) {
    struct Case {
        std::uint8_t code;
        std::string expect;
        std::set<std::int32_t> paused;
    };
    // Group 1 holds 10[11 12 13[14]], the node 30, and 50[51 52[53]].
    const std::string all = "1[10[11 12 13[14]] 30 50[51 52[53]]]";
    const Case cases[] = {
        {0, all, {}},
        {1, all, {}},
        {2, "1[10[11 12 13[14]] 50[51 52[53]]]", {}},
        {3, "1[50[51 52[53]]]", {}},
        {4, "1[10[11 12 13[14]]]", {}},
        {5, "1[10[] 50[51 52[53]]]", {}},
        {6, "1[10[11 12 13[14]] 50[]]", {}},
        {7, "1[50[51 52[53]]]", {}},
        {8, "1[10[11 12 13[14]]]", {}},
        {9, "1[10[11 12 13[14]] 50[51 52[53]]]", {10}},
        {10, "1[10[11 12 13[14]] 50[51 52[53]]]", {50}},
        {11, "1[10[13[]] 50[51 52[53]]]", {}},
        {12, "1[10[11 12 13[14]] 50[52[]]]", {}},
        {13, "1[]", {}},
        {14, "", {}},
        {15, "1[10[11 12 13[14]] 50[51 52[53]]]", {}},
        {16, all, {}},
    };
    for (const auto& c : cases) {
        Tree t;
        ASSERT_TRUE(t.add(1, group(), 0, 1));
        ASSERT_TRUE(t.add(10, group(), 1, 1));
        ASSERT_TRUE(t.add(11, synth(), 10, 1));
        ASSERT_TRUE(t.add(12, synth(), 10, 1));
        ASSERT_TRUE(t.add(13, group(), 10, 1));
        ASSERT_TRUE(t.add(14, synth(), 13, 1));
        ASSERT_TRUE(t.add(30, synth(), 1, 1));
        ASSERT_TRUE(t.add(50, group(), 1, 1));
        ASSERT_TRUE(t.add(51, synth(), 50, 1));
        ASSERT_TRUE(t.add(52, group(), 50, 1));
        ASSERT_TRUE(t.add(53, synth(), 52, 1));
        if (c.code == 15) t.tree.set_paused(50, true);
        t.tree.apply_done_action(30, c.code, t.sink);
        EXPECT_EQ(t.shape(), c.expect) << "code " << int(c.code);
        for (std::int32_t id : {10, 50}) {
            if (t.tree.find(id) == NodeTree::kNoSlot) continue;
            EXPECT_EQ(t.paused(id), c.paused.count(id) == 1) << "code " << int(c.code) << " node " << id;
        }
    }
}

TEST(NodeTree, DoneActionsThirteenAndFourteenDirectlyUnderTheRoot) {
    for (std::uint8_t code : {13, 14}) {
        Tree t;
        for (int id : {1, 2, 3}) ASSERT_TRUE(t.add(id, synth(), 0, 1));
        t.tree.apply_done_action(2, code, t.sink);
        EXPECT_EQ(t.shape(), code == 13 ? "" : "1 3") << int(code);
    }
}

namespace {

// Renders stages in order and records their sizes.
struct RecordingRunner final : StageRunner {
    std::vector<std::size_t> stages;
    void run_stage(NodeTree& tree, const std::uint32_t* children, std::size_t count,
                   const dsp::ProcessCtx& ctx) noexcept override {
        stages.push_back(count);
        for (std::size_t i = 0; i < count; ++i) tree.process_index_seq(children[i], ctx);
    }
    [[nodiscard]] bool renders_inline() const noexcept override { return false; }
};

BusUsage writes(unsigned b) {
    return {0, BusUsage::bit(b), false};
}
BusUsage reads(unsigned b) {
    return {BusUsage::bit(b), 0, false};
}
BusUsage opaque() {
    return {0, 0, true};
}

struct RenderFixture {
    dsp::Buses buses;
    dsp::ProcessCtx ctx;
    RenderFixture() {
        buses.audio = AlignedBlocks(8);
        ctx.buses = &buses;
        ctx.offset = 0;
        ctx.frames = 64;
        ctx.rate = ctx.sample_rate = 48000.0f;
    }
};

}  // namespace

TEST(NodeTree, ParallelGroupsAreCutIntoStagesByBusUsage) {
    struct Case {
        std::vector<BusUsage> children;
        std::vector<std::size_t> multi_stages;  // stages of 2 or more, in order
    };
    const Case cases[] = {
        {{writes(1), writes(2), reads(1)}, {2}},
        {{reads(1), reads(1), reads(1)}, {3}},
        {{writes(1), reads(2), writes(2)}, {2}},
        {{writes(1), opaque(), writes(2), writes(3)}, {2}},
        {{opaque(), opaque()}, {}},
        {{writes(1), writes(1)}, {}},
    };
    for (const auto& c : cases) {
        Tree t;
        RenderFixture f;
        ASSERT_TRUE(t.add(1, group(), 0, 1));
        std::get<Group>(t.tree.slot(t.tree.find(1)).kind).parallel = true;
        std::int32_t id = 10;
        for (const auto& u : c.children) {
            NodeKind k = SynthEntry{std::make_unique<ProbeSynth>(-1, 0.0f), u};
            ASSERT_TRUE(t.tree.insert(id++, k, 1, 1, t.sink));
        }
        RecordingRunner runner;
        t.tree.process_index(0, f.ctx, &runner);
        EXPECT_EQ(runner.stages, c.multi_stages);
        for (std::int32_t i = 10; i < id; ++i) {
            auto* p = static_cast<ProbeSynth*>(t.tree.slot(t.tree.find(i)).synth()->node.get());
            EXPECT_EQ(p->calls(), 1u) << "every child renders exactly once";
        }
    }
}

// Child groups of a parallel group are staged by their subtree's usage, which
// the tree keeps between blocks: every change below them (a synth's usage, a
// node added, moved in or out, freed) must show in the next block's stages.
TEST(NodeTree, GroupUsageFollowsEveryChangeBelowTheGroup) {
    Tree t;
    RenderFixture f;
    ASSERT_TRUE(t.add(1, group(), 0, 1));
    std::get<Group>(t.tree.slot(t.tree.find(1)).kind).parallel = true;
    for (std::int32_t g : {2, 3}) ASSERT_TRUE(t.add(g, group(), 1, 1));
    NodeKind a = SynthEntry{std::make_unique<ProbeSynth>(-1, 0.0f), writes(1)};
    NodeKind b = SynthEntry{std::make_unique<ProbeSynth>(-1, 0.0f), writes(2)};
    ASSERT_TRUE(t.tree.insert(20, a, 2, 1, t.sink));
    ASSERT_TRUE(t.tree.insert(30, b, 3, 1, t.sink));
    auto stages = [&] {
        RecordingRunner runner;
        t.tree.process_index(0, f.ctx, &runner);
        return runner.stages;
    };
    using Stages = std::vector<std::size_t>;
    EXPECT_EQ(stages(), Stages{2});
    EXPECT_EQ(stages(), Stages{2});  // from the kept usage

    ASSERT_TRUE(t.tree.set_usage(30, writes(1)));
    EXPECT_EQ(stages(), Stages{});
    ASSERT_TRUE(t.tree.set_usage(30, writes(2)));
    EXPECT_EQ(stages(), Stages{2});

    NodeKind c = SynthEntry{std::make_unique<ProbeSynth>(-1, 0.0f), reads(1)};
    ASSERT_TRUE(t.tree.insert(31, c, 3, 1, t.sink));
    EXPECT_EQ(stages(), Stages{});
    ASSERT_TRUE(t.tree.free(31, t.sink));
    EXPECT_EQ(stages(), Stages{2});

    ASSERT_TRUE(t.tree.move_node(20, 3, 3));  // group 2 empty, group 3 writes 1 and 2
    EXPECT_EQ(stages(), Stages{2});
    NodeKind d = SynthEntry{std::make_unique<ProbeSynth>(-1, 0.0f), writes(2)};
    ASSERT_TRUE(t.tree.insert(21, d, 2, 1, t.sink));
    EXPECT_EQ(stages(), Stages{});
    ASSERT_TRUE(t.tree.move_node(21, 3, 2));  // group 2 empty again
    EXPECT_EQ(stages(), Stages{2});
    ASSERT_TRUE(t.tree.move_node(21, 2, 2));
    EXPECT_EQ(stages(), Stages{});
    t.tree.free_all(2, t.sink);
    EXPECT_EQ(stages(), Stages{2});
    EXPECT_FALSE(t.tree.set_usage(2, writes(3))) << "a group has no usage of its own";
}

TEST(NodeTree, PausedNodesAndGroupsAreSkipped) {
    Tree t;
    RenderFixture f;
    ASSERT_TRUE(t.add(1, synth(0, 1.0f), 0, 1));
    ASSERT_TRUE(t.add(2, group(), 0, 1));
    ASSERT_TRUE(t.add(20, synth(0, 10.0f), 2, 1));
    ASSERT_TRUE(t.add(3, synth(0, 100.0f), 0, 1));
    t.tree.set_paused(2, true);
    t.tree.set_paused(3, true);
    t.tree.process_index(0, f.ctx, nullptr);
    EXPECT_EQ(f.buses.audio_bus(0)[5], 1.0f);
    f.buses.audio.zero();
    t.tree.set_paused(0, true);
    t.tree.process_index(0, f.ctx, nullptr);
    EXPECT_EQ(f.buses.audio_bus(0)[5], 0.0f) << "pausing the root silences the tree";
}

TEST(NodeTree, DoneActionOnePausesAtOnceOthersAreRecorded) {
    Tree t;
    RenderFixture f;
    NodeKind a = synth(0, 1.0f);
    NodeKind b = synth(0, 1.0f);
    static_cast<ProbeSynth*>(std::get<SynthEntry>(a).node.get())->done_code = 1;
    static_cast<ProbeSynth*>(std::get<SynthEntry>(b).node.get())->done_code = 2;
    ASSERT_TRUE(t.tree.insert(1, a, 0, 1, t.sink));
    ASSERT_TRUE(t.tree.insert(2, b, 0, 1, t.sink));
    t.tree.process_index(0, f.ctx, nullptr);
    EXPECT_TRUE(t.paused(1));
    ASSERT_EQ(t.tree.take_done_count(), 1u);
    EXPECT_EQ(t.tree.done_entry(0), (std::pair<std::int32_t, std::uint8_t>{2, 2}));
    EXPECT_EQ(t.tree.take_done_count(), 0u);
}

namespace {

// A probe with a batch key that logs how it was rendered: "id" for a call of
// its own, "(id id ...)" for a batch.
class BatchProbe final : public ProbeSynth {
  public:
    BatchProbe(const void* key, std::int32_t id, std::string& log)
        : ProbeSynth(-1, 0.0f), key_(key), id_(id), log_(log) {}
    const void* batch_key() const noexcept override { return key_; }
    void process(const dsp::ProcessCtx& ctx) noexcept override {
        log_ += std::to_string(id_) + " ";
        ProbeSynth::process(ctx);
    }
    void process_batch(SynthNode* const* nodes, std::size_t n, const dsp::ProcessCtx& ctx) noexcept override {
        log_ += "(";
        for (std::size_t k = 0; k < n; ++k) {
            auto* b = static_cast<BatchProbe*>(nodes[k]);
            log_ += std::to_string(b->id_) + (k + 1 < n ? " " : "");
            b->ProbeSynth::process(ctx);
        }
        log_ += ") ";
    }

  private:
    const void* key_;
    std::int32_t id_;
    std::string& log_;
};

}  // namespace

// Runs of sibling synths with one batch key render together, up to sixteen
// at a time, in tree order: another key, a group or the end of the list ends
// a run, paused synths are passed over, a synth alone renders by itself, and
// done actions of batched synths are still recorded.
TEST(NodeTree, SiblingsWithOneKeyRenderInBatchesInOrder) {
    Tree t;
    RenderFixture f;
    std::string log;
    int a = 0, b = 0;  // two distinct keys
    auto probe = [&](const void* key, std::int32_t id) {
        return NodeKind{SynthEntry{std::make_unique<BatchProbe>(key, id, log), {}}};
    };
    for (std::int32_t id = 1; id <= 18; ++id) ASSERT_TRUE(t.add(id, probe(&a, id), 0, 1));
    ASSERT_TRUE(t.add(19, probe(&b, 19), 0, 1));
    ASSERT_TRUE(t.add(20, probe(&a, 20), 0, 1));
    ASSERT_TRUE(t.add(21, probe(&a, 21), 0, 1));
    ASSERT_TRUE(t.add(22, group(), 0, 1));
    ASSERT_TRUE(t.add(23, probe(&a, 23), 22, 1));
    ASSERT_TRUE(t.add(24, probe(&a, 24), 22, 1));
    ASSERT_TRUE(t.add(25, probe(&a, 25), 0, 1));
    ASSERT_TRUE(t.add(26, synth(), 0, 1));
    ASSERT_TRUE(t.add(27, probe(&a, 27), 0, 1));
    t.tree.set_paused(3, true);
    t.tree.set_paused(21, true);
    auto* last = static_cast<ProbeSynth*>(t.tree.slot(t.tree.find(24)).synth()->node.get());
    last->done_code = 2;
    t.tree.process_index(0, f.ctx, nullptr);
    EXPECT_EQ(log, "(1 2 4 5 6 7 8 9 10 11 12 13 14 15 16 17) 18 19 20 (23 24) 25 27 ");
    ASSERT_EQ(t.tree.take_done_count(), 1u);
    EXPECT_EQ(t.tree.done_entry(0), (std::pair<std::int32_t, std::uint8_t>{24, 2}));
}

namespace {

// What a linear scan over the slots says: the slot holding the id.
std::uint32_t scan_for(const NodeTree& tree, std::int32_t id) {
    for (std::uint32_t i = 0; i < tree.capacity(); ++i)
        if (tree.slot(i).occupied() && tree.slot(i).id == id) return i;
    return NodeTree::kNoSlot;
}

std::uint32_t lowest_free(const NodeTree& tree) {
    for (std::uint32_t i = 1; i < tree.capacity(); ++i)
        if (!tree.slot(i).occupied()) return i;
    return NodeTree::kNoSlot;
}

}  // namespace

// Lookup by id goes through an index that every insertion and removal keeps:
// random structural commands over a small, crowded table (ids reused, wide
// and negative ids, table sizes around word boundaries of the free-slot map)
// must keep it equal to a scan of the slots, and a new node must still take
// the lowest free slot.
TEST(NodeTree, IdLookupAndSlotChoiceMatchAScanOfTheSlots) {
    for (std::size_t max_nodes : {2u, 37u, 64u, 65u, 130u}) {
        Tree t(max_nodes);
        std::mt19937 rng(static_cast<unsigned>(max_nodes));
        std::vector<std::int32_t> pool;
        // Sequential ids spread evenly over the index; random ones collide
        // and build probe runs that removals must mend.
        for (std::int32_t i = 1; i <= static_cast<std::int32_t>(max_nodes) + 8; ++i) pool.push_back(i);
        for (std::size_t i = 0; i < 2 * max_nodes; ++i)
            if (const auto r = static_cast<std::int32_t>(rng()); r != 0) pool.push_back(r);
        for (std::int32_t id : {-1, -2, -1000, 1 << 20, (1 << 20) + 128, INT32_MAX, INT32_MIN})
            pool.push_back(id);
        auto pick = [&] { return pool[rng() % pool.size()]; };
        auto pick_or_root = [&] { return rng() % 5 == 0 ? 0 : pick(); };

        for (int step = 0; step < 4000; ++step) {
            const std::uint32_t want_slot = lowest_free(t.tree);
            const std::int32_t id = pick();
            const bool was_there = scan_for(t.tree, id) != NodeTree::kNoSlot;
            switch (rng() % 7) {
                case 0:
                case 1:
                case 2: {
                    const auto action = static_cast<std::uint8_t>(rng() % 5);
                    const bool added = t.add(id, rng() % 3 ? synth() : group(4), pick_or_root(), action);
                    if (added) {
                        ASSERT_FALSE(was_there);
                        ASSERT_EQ(t.tree.find(id), want_slot) << "step " << step;
                    }
                    break;
                }
                case 3:
                    t.tree.free(id, t.sink);
                    break;
                case 4:
                    rng() % 2 ? t.tree.free_all(pick_or_root(), t.sink)
                              : t.tree.deep_free(pick_or_root(), t.sink);
                    break;
                case 5:
                    t.tree.apply_done_action(id, static_cast<std::uint8_t>(rng() % 16), t.sink);
                    break;
                case 6:
                    t.tree.move_node(id, pick_or_root(), static_cast<std::uint8_t>(rng() % 4));
                    break;
            }
            for (std::int32_t probe : pool)
                ASSERT_EQ(t.tree.find(probe), scan_for(t.tree, probe)) << "step " << step;
            ASSERT_EQ(t.tree.find(0), 0u);
        }
    }
}

// A full table refuses a new node; the slot a free opens is the one the next
// node takes.
TEST(NodeTree, FullTableRefusesThenReusesTheFreedSlot) {
    Tree t(70);
    for (std::int32_t id = 1; id < 70; ++id) ASSERT_TRUE(t.add(id * 7, synth(), 0, 1));
    EXPECT_FALSE(t.add(1000, synth(), 0, 1));
    const std::uint32_t slot = t.tree.find(40 * 7);
    ASSERT_TRUE(t.tree.free(40 * 7, t.sink));
    EXPECT_EQ(t.tree.find(40 * 7), NodeTree::kNoSlot);
    ASSERT_TRUE(t.add(1000, synth(), 0, 0));
    EXPECT_EQ(t.tree.find(1000), slot);
    EXPECT_EQ(t.kids(0).front(), 1000);
    EXPECT_FALSE(t.add(1001, synth(), 0, 1));
}

// Ids of a run of eight share a line of the index and the runs are spread by
// a hash of id / 8: a full table of ids in one pattern (consecutive from a
// run's middle, multiples of powers of two, negative and top-of-range runs)
// must find every id, miss the ids between them, and stay right while every
// other node is freed and new ids of the pattern take the slots.
TEST(NodeTree, PatternedIdsFillTheTableAndStayFound) {
    struct Pattern {
        std::int32_t first, stride;
    };
    const Pattern patterns[] = {{1003, 1}, {8, 8},       {64, 64},        {1024, 1024},
                                {2, 2},    {-4000, -16}, {INT32_MAX, -1}, {8 << 20, 4096 * 8}};
    for (std::size_t max_nodes : {9u, 64u, 1000u}) {
        for (const Pattern& p : patterns) {
            Tree t(max_nodes);
            const auto id_at = [&](std::size_t k) {
                return static_cast<std::int32_t>(p.first + static_cast<std::int64_t>(p.stride) *
                                                               static_cast<std::int64_t>(k));
            };
            const std::size_t n = max_nodes - 1;  // the root takes one slot
            for (std::size_t k = 0; k < n; ++k) ASSERT_TRUE(t.add(id_at(k), synth(), 0, 1));
            ASSERT_FALSE(t.add(id_at(n), synth(), 0, 1));
            const auto check = [&](std::size_t upto) {
                for (std::size_t k = 0; k < upto; ++k) {
                    ASSERT_EQ(t.tree.find(id_at(k)), scan_for(t.tree, id_at(k)))
                        << p.first << "+" << p.stride << "*" << k;
                    if (p.stride != 1 && p.stride != -1) {
                        ASSERT_EQ(t.tree.find(id_at(k) + 1), NodeTree::kNoSlot);
                    }
                }
            };
            check(n + 8);
            for (std::size_t k = 0; k < n; k += 2) ASSERT_TRUE(t.tree.free(id_at(k), t.sink));
            check(n + 8);
            for (std::size_t k = n; k < n + (n + 1) / 2; ++k) ASSERT_TRUE(t.add(id_at(k), synth(), 0, 0));
            check(n + (n + 1) / 2 + 8);
            EXPECT_EQ(t.tree.synths(), n);
        }
    }
}

namespace {

// Hands every stage back to the tree, as a runner without workers does.
struct InlineRunner final : StageRunner {
    std::size_t stages = 0;
    void run_stage(NodeTree& tree, const std::uint32_t* children, std::size_t count,
                   const dsp::ProcessCtx& ctx) noexcept override {
        ++stages;
        tree.process_run(children, count, ctx, this);
    }
    [[nodiscard]] bool renders_inline() const noexcept override { return true; }
};

}  // namespace

// Groups nested as deep as a large table allows render like shallow ones, in
// every kind of walk: each level holds the next group and a synth that adds 1
// to bus 0, so every synth renders once and the bus holds the depth.
TEST(NodeTree, GroupsNestedAsDeepAsTheTableAllowsRenderEveryLevel) {
    constexpr std::int32_t kDepth = 150000;
    struct Case {
        const char* what;
        bool parallel;
        int runner;  // 0 none, 1 inline, 2 a runner that records the stages
    };
    const Case cases[] = {
        {"sequential groups", false, 1},
        {"parallel groups without a runner", true, 0},
        {"parallel groups, stages rendered by the tree", true, 1},
        {"parallel groups, stages handed to a runner", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t(2 * kDepth + 2);
        RenderFixture f;
        for (std::int32_t level = 1; level <= kDepth; ++level) {
            const std::int32_t parent = level == 1 ? 0 : 2 * (level - 1);
            NodeKind g = group(2);
            std::get<Group>(g).parallel = c.parallel;
            ASSERT_TRUE(t.tree.insert(2 * level, g, parent, 1, t.sink));
            // No declared buses: the two children of a parallel level make one stage.
            NodeKind s = SynthEntry{std::make_unique<ProbeSynth>(0, 1.0f), {}};
            ASSERT_TRUE(t.tree.insert(2 * level + 1, s, parent, 1, t.sink));
        }
        InlineRunner inline_runner;
        RecordingRunner recording;
        StageRunner* runner = c.runner == 1 ? static_cast<StageRunner*>(&inline_runner)
                              : c.runner == 2 ? static_cast<StageRunner*>(&recording)
                                              : nullptr;
        for (int pass = 0; pass < 2; ++pass) {
            f.buses.audio.zero();
            t.tree.process_index(0, f.ctx, runner);
            EXPECT_EQ(f.buses.audio_bus(0)[7], static_cast<float>(kDepth)) << "pass " << pass;
        }
        for (const std::int32_t id : {3, kDepth + 1, 2 * kDepth + 1}) {
            auto* p = static_cast<ProbeSynth*>(t.tree.slot(t.tree.find(id)).synth()->node.get());
            EXPECT_EQ(p->calls(), 2u) << id;
        }
        // The walk within a stage begins above the frames of the walk that
        // handed it over: every level below the first stage is one more.
        if (c.runner == 1 && c.parallel) {
            EXPECT_EQ(inline_runner.stages, 0u) << "rendered by the tree";
        }
        if (c.runner == 2) {
            EXPECT_EQ(recording.stages, (std::vector<std::size_t>{2, 2}));
        }
        // Freeing the top group takes the whole chain, without recursion either.
        ASSERT_TRUE(t.tree.free(2, t.sink));
        EXPECT_EQ(t.sink.freed.size(), static_cast<std::size_t>(2 * kDepth - 1)) << "all but the first synth";
    }
}

// A tree deeper than the walk takes group by group renders from its walk
// order: the same synths in the same order and the same batches as a shallow
// tree, paused groups passed over with everything below them, and the order
// made again after every change of structure. Each level L holds two synths
// of one key, the next level's group, then a synth of another key.
TEST(NodeTree, DeepTreesRenderInTreeOrderThroughEveryChange) {
    constexpr std::int32_t kLevels = 40;
    Tree t(4 * kLevels + 8);
    RenderFixture f;
    std::string log;
    int a = 0, b = 0;
    auto probe = [&](const void* key, std::int32_t id) {
        return NodeKind{SynthEntry{std::make_unique<BatchProbe>(key, id, log), {}}};
    };
    const auto group_id = [](std::int32_t level) { return 1000 + level; };
    for (std::int32_t level = 1; level <= kLevels; ++level) {
        const std::int32_t parent = level == 1 ? 0 : group_id(level - 1);
        ASSERT_TRUE(t.add(group_id(level), group(4), parent, 1));
        ASSERT_TRUE(t.add(100 + level, probe(&a, 100 + level), group_id(level), 1));
        ASSERT_TRUE(t.add(200 + level, probe(&a, 200 + level), group_id(level), 1));
        ASSERT_TRUE(t.add(300 + level, probe(&b, 300 + level), group_id(level), 1));
        // The next level's group goes before the synth of the other key.
        if (level > 1) {
            ASSERT_TRUE(t.tree.move_node(group_id(level), 300 + level - 1, 0));
        }
    }
    // The order a depth-first walk meets the synths: down the levels the
    // batched pairs, back up the lone synths; levels from `cut` on left out.
    const auto expected = [&](std::int32_t cut, std::int32_t lone_from = 1) {
        std::string s;
        for (std::int32_t level = 1; level < cut; ++level)
            s += "(" + std::to_string(100 + level) + " " + std::to_string(200 + level) + ") ";
        for (std::int32_t level = cut - 1; level >= lone_from; --level) s += std::to_string(300 + level) + " ";
        return s;
    };
    const auto render = [&] {
        log.clear();
        t.tree.process_index(0, f.ctx, nullptr);
        return log;
    };
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(render(), expected(kLevels + 1)) << "pass " << pass;

    // Pausing changes no structure: the order stays, the paused group and
    // everything below it are passed over.
    t.tree.set_paused(group_id(25), true);
    EXPECT_EQ(render(), expected(25));
    t.tree.set_paused(group_id(25), false);
    EXPECT_EQ(render(), expected(kLevels + 1));

    // A synth freed in the middle and one added at the bottom.
    ASSERT_TRUE(t.tree.free(200 + 10, t.sink));
    ASSERT_TRUE(t.add(500, probe(&a, 500), group_id(kLevels), 0));
    std::string want = expected(kLevels + 1);
    want.replace(want.find("(110 210)"), 9, "110");
    want.replace(want.find("(140 240)"), 9, "(500 140 240)");
    EXPECT_EQ(render(), want);

    // The bottom half moved up to the top: levels 21.. now follow level 1's
    // synths, and level 20 holds no group any more.
    ASSERT_TRUE(t.tree.move_node(group_id(21), 0, 3));
    t.tree.set_paused(500, true);
    std::string moved;
    for (std::int32_t level = 1; level <= 20; ++level)
        moved += level == 10 ? "110 " : "(" + std::to_string(100 + level) + " " + std::to_string(200 + level) + ") ";
    for (std::int32_t level = 20; level >= 1; --level) moved += std::to_string(300 + level) + " ";
    for (std::int32_t level = 21; level <= kLevels; ++level)
        moved += "(" + std::to_string(100 + level) + " " + std::to_string(200 + level) + ") ";
    for (std::int32_t level = kLevels; level >= 21; --level) moved += std::to_string(300 + level) + " ";
    EXPECT_EQ(render(), moved);

    // A parallel group in the middle renders its subtree in the same order
    // when its stages are rendered by the tree.
    std::get<Group>(t.tree.slot(t.tree.find(group_id(5))).kind).parallel = true;
    InlineRunner runner;
    log.clear();
    t.tree.process_index(0, f.ctx, &runner);
    EXPECT_EQ(log, moved);

    // Shallow again: the whole chain freed but its first level.
    ASSERT_TRUE(t.tree.free(group_id(2), t.sink));
    ASSERT_TRUE(t.tree.free(group_id(21), t.sink));
    EXPECT_EQ(render(), "(101 201) 301 ");
}

/*
 * Checks how a node's bus usage is worked out and how siblings are ordered from it. Definitions
 * built by make_def and make_faust go through the analysis functions, either directly or behind
 * NodeDef, and give read and write masks, an opaque flag and the indices of the controls that
 * choose a bus. stable_topo_sort turns such usages into an order with writers ahead of readers,
 * and is held against fixed tables and against reference_sort. The mirror tests start from
 * hand-written usages stored on synths, combine them up the group tree, fold in control maps, and
 * then ask for and apply a new order of children.
 */
#include "src/osc/translate/usage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "src/dsp/registry.hpp"
#include "src/osc/translate/node_def.hpp"
#include "src/osc/translate/tree_mirror.hpp"

using namespace tarnweave;
using namespace tarnweave::translate;
using synthdef::InputRef;

namespace {

// An empty list gives 0. The shifted 1 has to be a BusMask: a plain int is too narrow for buses
// such as 90 or 127. Callers pass buses up to 127, the highest bit the masks use.
BusMask bits(std::initializer_list<unsigned> buses) {
    BusMask m = 0;
    for (unsigned b : buses) m |= BusMask{1} << b;
    return m;
}

BusUsage use(std::initializer_list<unsigned> reads, std::initializer_list<unsigned> writes,
             bool opaque = false) {
    return BusUsage{bits(reads), bits(writes), opaque};
}

InputRef constant(std::size_t i) {
    return InputRef{InputRef::Tag::Constant, i};
}
InputRef control(std::size_t i) {
    return InputRef{InputRef::Tag::Control, i};
}
InputRef ugen_out(std::size_t i) {
    // The index counts UGens in the order of the entries given to make_def, so ugen_out(0) is the
    // first entry.
    return InputRef{InputRef::Tag::UGen, i};
}

struct Entry {
    const char* kind;
    InputRef bus;
};

// A definition built directly from registry entries: each entry gets its bus
// input as input 0 and a constant 0 for every further input.
synthdef::SynthDefRef make_def(std::vector<float> constants, std::vector<Entry> entries,
                               std::vector<std::string> controls = {}, std::vector<float> defaults = {}) {
    auto def = std::make_shared<synthdef::SynthDef>();
    def->name = "test";
    def->constants = std::move(constants);
    // The shared zero goes after the caller's constants so that their indices stay as written.
    // With constants {7} the caller's constant(0) is still 7 and the zero is constant 1; with an
    // empty list the zero itself becomes constant 0.
    def->constants.push_back(0.0f);
    const std::size_t zero = def->constants.size() - 1;
    def->control_names = std::move(controls);
    def->control_defaults = std::move(defaults);
    for (const Entry& e : entries) {
        synthdef::UGenDef u;
        u.descriptor = dsp::registry::lookup(e.kind);
        // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that returns one. An unknown kind therefore fails the test but carries on,
        // which is why the input count below falls back to 1 instead of following a null
        // descriptor.
        EXPECT_NE(u.descriptor, nullptr) << e.kind;
        u.inputs.push_back(e.bus);
        const std::size_t n = u.descriptor ? u.descriptor->inputs.size() : 1;
        for (std::size_t i = 1; i < n; ++i) u.inputs.push_back(constant(zero));
        def->ugens.push_back(std::move(u));
    }
    return def;
}

faust::FaustDefRef make_faust(std::vector<std::string> params, std::size_t inputs, std::size_t outputs) {
    auto def = std::make_shared<faust::FaustDef>();
    def->name = "fx";
    // Defaults rise by 0.25 per parameter, so {"freq", "gain"} gets 0.25 and 0.5. Being distinct
    // and nonzero, they can be told apart from each other and from the zero defaults of "out" and
    // "in".
    for (std::size_t i = 0; i < params.size(); ++i)
        def->params.push_back(
            synth::ParamSpec{params[i], 0.25f * static_cast<float>(i + 1), 0.0f, 1.0f, 0.0f});
    def->inputs = inputs;
    def->outputs = outputs;
    return def;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// ---- bus index from a value -------------------------------------------------

TEST(BusIndex, ReadsFloatsTheWayBusUGensDo) {
    // Fractions are dropped, while negative values and NaN become 0. Values too large for 64 bits
    // give the largest index; converting them, or NaN, straight to an integer would be undefined
    // in C++, so they must be sorted out before any cast.
    struct Case {
        float value;
        std::uint64_t index;
    } cases[] = {
        {2.7f, 2},
        {-5.0f, 0},
        {0.0f, 0},
        {-0.0f, 0},
        {kNaN, 0},
        {0.999f, 0},
        {1.0f, 1},
        {127.9f, 127},
        {300.0f, 300},
        {-kInf, 0},
        {kInf, std::numeric_limits<std::uint64_t>::max()},
        {1e30f, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(bus_index(c.value), c.index) << c.value;
    EXPECT_EQ(bus_bit(0), bits({0}));
    EXPECT_EQ(bus_bit(126), bits({126}));
    EXPECT_EQ(bus_bit(127), bits({127}));
    // Bit 127 stands for bus 127 and every bus above it. Two nodes on different high buses
    // therefore look as if they shared one, which can add an ordering constraint but cannot lose
    // one.
    EXPECT_EQ(bus_bit(128), bits({127}));
    EXPECT_EQ(bus_bit(std::numeric_limits<std::uint64_t>::max()), bits({127}));
}

// ---- ugen_usage ---------------------------------------------------------------

TEST(UGenUsage, ConstantBusOfOutput) {
    // Two limits apply in turn: the index is clamped to the last audio bus, then folded into bit
    // 127. Bus 40 of 16 becomes 15. Bus 300 of 200 becomes 199, which is still above 127 and so
    // lands on bit 127.
    struct Case {
        float bus;
        std::size_t audio_buses;
        BusMask writes;
    } cases[] = {
        {2.7f, 128, bits({2})},
        {-5.0f, 128, bits({0})},
        {300.0f, 128, bits({127})},
        {kNaN, 128, bits({0})},
        {127.0f, 128, bits({127})},
        {126.5f, 128, bits({126})},
        // The bus UGens clamp to the last audio bus at run time; so do the masks.
        {40.0f, 16, bits({15})},
        {15.0f, 16, bits({15})},
        {14.0f, 16, bits({14})},
        {300.0f, 200, bits({127})},
        {5.0f, 1, bits({0})},
        {1e30f, 2, bits({1})},
        // No audio bus at all: the UGen touches nothing.
        {5.0f, 0, 0},
    };
    for (const Case& c : cases) {
        const auto def = make_def({c.bus}, {{"Out", constant(0)}});
        const UsageAnalysis a = ugen_usage(*def, {}, c.audio_buses);
        EXPECT_EQ(a.usage.writes, c.writes) << c.bus << " / " << c.audio_buses;
        EXPECT_EQ(a.usage.reads, BusMask{0});
        EXPECT_FALSE(a.usage.opaque);
        // A constant bus cannot move when a control is set, so there is no control to report.
        EXPECT_TRUE(a.bus_controls.empty());
    }
}

TEST(UGenUsage, InputReadsAndClampsToLastBus) {
    const auto def = make_def({3.0f, 90.0f}, {{"In", constant(0)}, {"In", constant(1)}});
    EXPECT_EQ(ugen_usage(*def, {}, 128).usage, use({3, 90}, {}));
    // With 64 buses the last one is 63, so 90 moves down to it while 3 stays as it is.
    EXPECT_EQ(ugen_usage(*def, {}, 64).usage, use({3, 63}, {}));
}

// Counting as a reader as well places a ReplaceOut after the other writers of its bus, not just
// ahead of the bus's readers. Two of them on one bus form a cycle and keep the order they had.
TEST(UGenUsage, ReadWriteAccessSetsBothMasks) {
    const auto def = make_def({4.0f}, {{"ReplaceOut", constant(0)}});
    EXPECT_EQ(ugen_usage(*def, {}, 128).usage, use({4}, {4}));
}

TEST(UGenUsage, ControlFedBusFollowsCurrentValue) {
    // The bus comes from the values passed in, by control index. A list that ends before index 1
    // gives bus 0, which is also the default of "out" here.
    const auto def = make_def({}, {{"Out", control(1)}}, {"freq", "out"}, {440.0f, 0.0f});
    struct Case {
        std::vector<float> values;
        BusMask writes;
    } cases[] = {
        {{440.0f, 5.0f}, bits({5})},
        {{440.0f, 9.9f}, bits({9})},
        {{440.0f, -1.0f}, bits({0})},
        {{440.0f}, bits({0})},  // the list is shorter than the index
        {{}, bits({0})},
        {{440.0f, 1000.0f}, bits({127})},
    };
    for (const Case& c : cases) {
        const UsageAnalysis a = ugen_usage(*def, c.values, 128);
        EXPECT_EQ(a.usage.writes, c.writes);
        // The control is reported even when its value is missing or clamped, since a later change
        // to it can still move the bus.
        EXPECT_EQ(a.bus_controls, (std::vector<std::uint32_t>{1}));
        EXPECT_FALSE(a.usage.opaque);
    }
}

TEST(UGenUsage, BusControlsInOrderFoundWithRepeats) {
    const auto def = make_def({7.0f},
                              {{"In", control(2)},
                               {"Sine", control(3)},  // no bus access: not a bus control
                               {"Out", control(0)},
                               {"Out", constant(0)},
                               {"ReplaceOut", control(2)}},
                              {"a", "b", "c", "d"});
    const std::vector<float> values{1.0f, 0.0f, 2.0f, 3.0f};
    const UsageAnalysis a = ugen_usage(*def, values, 128);
    // The list follows the UGens, not the control numbers, and is not deduplicated: In gives 2,
    // the first Out gives 0, ReplaceOut gives 2 again. Users of this list have to accept repeats.
    EXPECT_EQ(a.bus_controls, (std::vector<std::uint32_t>{2, 0, 2}));
    // Control 2 holds 2.0, so In reads bus 2 and ReplaceOut both reads and writes it. Control 0
    // holds 1.0 for the first Out, and the second Out takes 7 from the constant.
    EXPECT_EQ(a.usage, use({2}, {1, 7, 2}));
}

// A bus number computed by another UGen is only known while the synth runs, so no mask can
// describe it. The flag covers that one access; accesses with a known bus, such as the In on 6,
// still set their bits.
TEST(UGenUsage, BusFedByAnotherUGenIsOpaque) {
    const auto def = make_def({6.0f}, {{"Sine", constant(0)}, {"Out", ugen_out(0)}, {"In", constant(0)}});
    const UsageAnalysis a = ugen_usage(*def, {}, 128);
    EXPECT_TRUE(a.usage.opaque);
    EXPECT_EQ(a.usage.writes, BusMask{0});  // the opaque Out adds no bit
    EXPECT_EQ(a.usage.reads, bits({6}));
    EXPECT_TRUE(a.bus_controls.empty());
}

// Sine also has a constant as input 0, but that input is not a bus, so the value 1 must not show
// up in the masks.
TEST(UGenUsage, DefinitionWithoutBusUGensUsesNothing) {
    const auto def = make_def({1.0f}, {{"Sine", constant(0)}});
    const UsageAnalysis a = ugen_usage(*def, {}, 128);
    EXPECT_EQ(a.usage, BusUsage{});
    EXPECT_TRUE(a.bus_controls.empty());
}

// ---- faust_usage --------------------------------------------------------------

TEST(FaustUsage, RunsOfBusesFromOutAndIn) {
    // Each run starts at its bus value and has one bit per channel. With two parameters, "out" is
    // value 2 and "in" is value 3, so 10 with three outputs writes 10 to 12, and 20.7 with two
    // inputs reads 20 and 21. A run that would pass bit 127 starts lower instead: two outputs at
    // 127 cover 126 and 127.
    struct Case {
        std::size_t params, inputs, outputs;
        std::vector<float> values;  // parameters then out, in
        BusUsage expected;
    } cases[] = {
        {0, 0, 2, {127.0f, 0.0f}, use({}, {126, 127})},
        {0, 1, 0, {0.0f, 4.0f}, use({4}, {})},
        {2, 2, 3, {0.5f, 0.5f, 10.0f, 20.7f}, use({20, 21}, {10, 11, 12})},
        {0, 2, 2, {-3.0f, kNaN}, use({0, 1}, {0, 1})},
        {1, 1, 1, {0.1f}, use({0}, {0})},  // "out" and "in" missing: bus 0
        {0, 0, 1, {500.0f, 0.0f}, use({}, {127})},
        {0, 0, 0, {5.0f, 5.0f}, use({}, {})},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.params; ++i) names.push_back("p" + std::to_string(i));
        const auto def = make_faust(names, c.inputs, c.outputs);
        const UsageAnalysis a = faust_usage(*def, c.values);
        EXPECT_EQ(a.usage, c.expected) << c.params << " " << c.inputs << " " << c.outputs;
        const auto n = static_cast<std::uint32_t>(c.params);
        // Both indices are reported whatever the channel counts are, even for the case with no
        // inputs and no outputs.
        EXPECT_EQ(a.bus_controls, (std::vector<std::uint32_t>{n, n + 1}));
    }
}

// A run of 128 channels only fits when it starts at 0, so both starting values, 1e10 and 64, are
// pulled down to 0 and every bit is set.
TEST(FaustUsage, FullWidthRunCoversEveryBit) {
    const auto def = make_faust({}, 128, 128);
    const UsageAnalysis a = faust_usage(*def, std::vector<float>{1e10f, 64.0f});
    EXPECT_EQ(a.usage.writes, ~BusMask{0});
    EXPECT_EQ(a.usage.reads, ~BusMask{0});
    EXPECT_FALSE(a.usage.opaque);
}

// ---- NodeDef --------------------------------------------------------------------

TEST(NodeDefTest, FaustNumberingAndDefaults) {
    const NodeDef d(make_faust({"freq", "gain"}, 1, 2));
    EXPECT_TRUE(d.is_faust());
    EXPECT_FALSE(d.is_ugen());
    EXPECT_EQ(d.name(), "fx");
    EXPECT_EQ(d.control_index("freq"), 0u);
    EXPECT_EQ(d.control_index("gain"), 1u);
    EXPECT_EQ(d.control_index("out"), 2u);
    EXPECT_EQ(d.control_index("in"), 3u);
    EXPECT_EQ(d.control_index("Freq"), std::nullopt);
    EXPECT_EQ(d.control_count(), 4u);
    EXPECT_EQ(d.control_defaults(), (std::vector<float>{0.25f, 0.5f, 0.0f, 0.0f}));
}

// Lookup finds the real parameter first, at 0. The added "out" still keeps its slot at 2, which is
// why "in" is 3 here and not 2.
TEST(NodeDefTest, FaustParameterNamedOutWinsOverPseudoControl) {
    const NodeDef d(make_faust({"out", "x"}, 0, 1));
    EXPECT_EQ(d.control_index("out"), 0u);
    EXPECT_EQ(d.control_index("in"), 3u);
}

TEST(NodeDefTest, UGenNumberingDefaultsAndUsage) {
    const auto def = make_def({}, {{"Out", control(1)}}, {"freq", "bus", "freq"}, {440.0f, 3.0f, 1.0f});
    const NodeDef d(def);
    EXPECT_TRUE(d.is_ugen());
    ASSERT_NE(d.synth_def(), nullptr);
    // Comparing the raw pointers shows that the NodeDef holds the very definition it was given,
    // not a copy.
    EXPECT_EQ(d.synth_def()->get(), def.get());
    EXPECT_EQ(d.faust_def(), nullptr);
    EXPECT_EQ(d.control_index("freq"), 0u);  // the first of that name
    EXPECT_EQ(d.control_index("bus"), 1u);
    EXPECT_EQ(d.control_index("nope"), std::nullopt);
    EXPECT_EQ(d.control_defaults(), (std::vector<float>{440.0f, 3.0f, 1.0f}));

    const UsageAnalysis a = d.usage(d.control_defaults(), 128);
    EXPECT_EQ(a.usage, use({}, {3}));
    EXPECT_EQ(a.bus_controls, (std::vector<std::uint32_t>{1}));
    // The audio-bus count reaches the analysis.
    EXPECT_EQ(d.usage(std::vector<float>{0.0f, 100.0f, 0.0f}, 8).usage, use({}, {7}));
}

TEST(NodeDefTest, UsageDispatchesToFaust) {
    const NodeDef d(NodeDef::Faust{make_faust({"g"}, 1, 1)});
    // The values are g, out, in: 3 is the bus written and 9 the bus read. The leading parameter
    // must be skipped, or g's 0 would be taken for the output bus.
    const UsageAnalysis a = d.usage(std::vector<float>{0.0f, 3.0f, 9.0f}, 128);
    EXPECT_EQ(a.usage, use({9}, {3}));
    EXPECT_EQ(a.bus_controls, (std::vector<std::uint32_t>{1, 2}));
}

// ---- stable_topo_sort -----------------------------------------------------------

TEST(StableTopoSort, Table) {
    // Each step takes the earliest child with nothing left to wait for. In the "unrelated
    // children" case 11 reads bus 5 and waits for 13, so 10, 12 and 13 go first and 11 comes last:
    // the reader moves back, and the writer is not pulled forward past 12. When every remaining
    // child is waiting, the earliest of them goes anyway, which keeps cycles in their present
    // order.
    struct Case {
        const char* what;
        std::vector<SortItem> items;
        std::vector<std::int32_t> expected;
    } cases[] = {
        {"empty", {}, {}},
        {"single", {{1, use({}, {3})}}, {1}},
        {"reader before writer swaps", {{1, use({3}, {})}, {2, use({}, {3})}}, {2, 1}},
        {"writer before reader stays", {{2, use({}, {3})}, {1, use({3}, {})}}, {2, 1}},
        {"two-node cycle keeps order", {{1, use({2}, {1})}, {2, use({1}, {2})}}, {1, 2}},
        {"two writers keep order", {{1, use({}, {4})}, {2, use({}, {4})}}, {1, 2}},
        {"reader then writer of another bus", {{1, use({1}, {})}, {2, use({}, {2})}}, {1, 2}},
        {"chain reversed", {{3, use({2}, {})}, {2, use({1}, {2})}, {1, use({}, {1})}}, {1, 2, 3}},
        {"unrelated children keep their places",
         {{10, use({}, {})}, {11, use({5}, {})}, {12, use({}, {})}, {13, use({}, {5})}},
         {10, 12, 13, 11}},
        {"opaque child stays in the middle",
         {{1, use({1}, {})}, {2, use({}, {}, true)}, {3, use({}, {1})}},
         {1, 2, 3}},
        {"opaque child first stays first",
         {{2, use({}, {}, true)}, {1, use({1}, {})}, {3, use({}, {1})}},
         {2, 3, 1}},
        {"cycle broken by the earliest remaining child",
         {{1, use({1}, {})}, {2, use({2}, {1})}, {3, use({1}, {2})}},
         {1, 2, 3}},
        {"writer of bit 127 shared by high buses", {{1, use({127}, {})}, {2, use({}, {127})}}, {2, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(stable_topo_sort(c.items), c.expected) << c.what;
}

namespace {

// The ordering rules written out literally, edge by edge, as a reference.
std::vector<std::int32_t> reference_sort(const std::vector<SortItem>& items) {
    // edge[i][j] means that child i must come before child j. A child that reads and writes the
    // same bus gets no edge to itself, as it would otherwise wait for itself and look like a
    // cycle.
    const std::size_t n = items.size();
    std::vector<std::vector<bool>> edge(n, std::vector<bool>(n, false));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && (items[i].second.writes & items[j].second.reads) != 0) edge[i][j] = true;
    // An opaque child may touch any bus, so it acts as a fence: everything now before it stays
    // before, everything after it stays after. These edges add to the ones from the masks and can
    // close a cycle with them. With reader 1, opaque 2 and writer 3, the writer should precede the
    // reader but may not cross the fence, so 1, 2, 3 remains.
    for (std::size_t k = 0; k < n; ++k) {
        if (!items[k].second.opaque) continue;
        for (std::size_t l = 0; l < k; ++l) edge[l][k] = true;
        for (std::size_t m = k + 1; m < n; ++m) edge[k][m] = true;
    }
    // Counts the children each one still waits for. An edge is a single flag, so two children
    // linked by several buses, or by a bus and a fence, count once and are released by one
    // decrement.
    std::vector<int> in(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) in[j] += edge[i][j] ? 1 : 0;
    std::vector<bool> placed(n, false);
    std::vector<std::int32_t> out;
    for (std::size_t step = 0; step < n; ++step) {
        // The value n means that nothing has been picked yet; it also stops both searches at their
        // first hit, which makes the result stable.
        std::size_t pick = n;
        for (std::size_t i = 0; i < n && pick == n; ++i)
            if (!placed[i] && in[i] == 0) pick = i;
        // Runs only if no child was ready, meaning that those left are in a cycle or behind one.
        // Each step places exactly one child, so an unplaced one always exists and pick is a valid
        // index afterwards.
        for (std::size_t i = 0; i < n && pick == n; ++i)
            if (!placed[i]) pick = i;
        placed[pick] = true;
        out.push_back(items[pick].first);
        for (std::size_t j = 0; j < n; ++j)
            if (edge[pick][j] && !placed[j] && in[j] > 0) --in[j];
    }
    return out;
}

}  // namespace

TEST(StableTopoSort, MatchesTheRulesOnManyGroups) {
    // Few buses, so that chains, shared writers and cycles all occur.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 300; ++round) {
        // Sizes run from 0 to 39, so empty and single-child groups come up too.
        const std::size_t n = next() % 40;
        const unsigned span = 1 + static_cast<unsigned>(next() % 8);
        std::vector<SortItem> items;
        for (std::size_t i = 0; i < n; ++i) {
            BusUsage u;
            if (next() % 3 != 0) u.reads = BusMask{1} << (next() % span);
            if (next() % 3 != 0) u.writes = BusMask{1} << (next() % span);
            // Bit 127 is mixed in separately because span keeps the other buses below 8. It also
            // gives some children two buses in one mask.
            if (next() % 4 == 0) u.writes |= BusMask{1} << 127;
            if (next() % 4 == 0) u.reads |= BusMask{1} << 127;
            u.opaque = next() % 23 == 0;
            // Ids start at 100 so that a sort returning positions in place of ids would be
            // noticed.
            items.emplace_back(static_cast<std::int32_t>(100 + i), u);
        }
        ASSERT_EQ(stable_topo_sort(items), reference_sort(items)) << "round " << round;
    }
}

TEST(StableTopoSort, OutputIsAPermutationForLargeGroups) {
    std::vector<SortItem> items;
    for (std::int32_t i = 0; i < 300; ++i) {
        // The factors 37 and 53 are odd, so both sequences run through all 128 buses before
        // repeating, and with 300 children each bus has at least two readers and two writers. The
        // opaque children are those at 50, 147 and 244.
        const auto r = static_cast<unsigned>((i * 37 + 11) % 128);
        const auto w = static_cast<unsigned>((i * 53 + 7) % 128);
        items.emplace_back(1000 + i, use({r}, {w}, i % 97 == 50));
    }
    std::vector<std::int32_t> out = stable_topo_sort(items);
    EXPECT_EQ(out, reference_sort(items));
    ASSERT_EQ(out.size(), items.size());
    // Sorting destroys the computed order, so it has to follow the comparison with the reference.
    // Afterwards the ids must be exactly 1000 to 1299, which shows that none was lost or repeated.
    std::sort(out.begin(), out.end());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 1000 + static_cast<std::int32_t>(i));
}

// ---- usage over the mirror --------------------------------------------------------

namespace {

// The entries of bus_controls are indices into the control values, so they must stay below the
// number of controls, four unless the caller says otherwise. The given usage is stored as it is
// and need not agree with those values, which are all 0.
MirrorBody synth_body(BusUsage u, std::vector<std::uint32_t> bus_controls = {}, std::size_t controls = 4) {
    return MirrorBody::Synth{u, "s", std::vector<float>(controls, 0.0f), std::move(bus_controls), {}};
}

MirrorBody group_body() {
    return MirrorBody::Group{};
}

}  // namespace

// The third argument of insert is the parent, with 0 as the root, and the final 1 appends at the
// end of its children. Group 1 holds group 2 and synth 10, and group 2 holds synth 11, so the
// usage of 11, opacity included, has to climb through two groups to reach the root.
TEST(MirrorUsage, UsageOfSynthGroupAndUnknown) {
    TreeMirror m;
    ASSERT_TRUE(m.insert(1, group_body(), 0, 1).ok());
    ASSERT_TRUE(m.insert(2, group_body(), 1, 1).ok());
    ASSERT_TRUE(m.insert(10, synth_body(use({1}, {2})), 1, 1).ok());
    ASSERT_TRUE(m.insert(11, synth_body(use({3}, {4}, true)), 2, 1).ok());
    ASSERT_TRUE(m.insert(3, group_body(), 0, 1).ok());

    EXPECT_EQ(m.usage_of(999), BusUsage{});
    EXPECT_EQ(m.usage_of(10), use({1}, {2}));
    EXPECT_EQ(m.usage_of(2), use({3}, {4}, true));
    EXPECT_EQ(m.usage_of(1), use({1, 3}, {2, 4}, true));
    EXPECT_EQ(m.usage_of(0), use({1, 3}, {2, 4}, true));
    EXPECT_EQ(m.usage_of(3), BusUsage{});  // empty group
}

// set_map returns true when the map affects the usage, which tells the caller that a new sort may
// be needed. fold_maps_into_usage starts from the usage passed in and adds the maps now in place,
// so the expected reads build up from step to step.
TEST(MirrorUsage, FoldMapsAddsAudioReadsAndOpacity) {
    TreeMirror m;
    ASSERT_TRUE(m.insert(10, synth_body(use({}, {0}), {1}), 0, 1).ok());
    const BusUsage base = use({}, {0});

    EXPECT_TRUE(m.set_map(10, 0, 9, true));  // audio map of a plain control
    EXPECT_EQ(m.fold_maps_into_usage(10, base), use({9}, {0}));

    EXPECT_FALSE(m.set_map(10, 2, 20, false));  // control-bus map of a plain control: no bits
    EXPECT_EQ(m.fold_maps_into_usage(10, base), use({9}, {0}));

    EXPECT_TRUE(m.set_map(10, 3, 300, true));  // a high bus shares bit 127
    EXPECT_EQ(m.fold_maps_into_usage(10, base), use({9, 127}, {0}));

    // Control 1 is listed as bus-selecting, so its value now follows a control bus and the bus
    // written can change at any moment. The known bits stay, but only the opaque flag describes
    // the synth fully.
    EXPECT_TRUE(m.set_map(10, 1, 4, false));  // bus-selecting control mapped: opaque
    EXPECT_EQ(m.fold_maps_into_usage(10, base), use({9, 127}, {0}, true));

    // Groups and unknown ids pass the usage through unchanged.
    EXPECT_EQ(m.fold_maps_into_usage(0, base), base);
    EXPECT_EQ(m.fold_maps_into_usage(77, base), base);
}

TEST(MirrorUsage, MappedBusControlIsOpaqueUntilUnmapped) {
    // The usage a sort sees is opaque for as long as a bus-selecting control
    // follows a bus, even when the stored usage was not re-analysed yet.
    TreeMirror m;
    ASSERT_TRUE(m.insert(10, synth_body(use({}, {5}), {2}), 0, 1).ok());
    EXPECT_FALSE(m.usage_of(10).opaque);
    EXPECT_TRUE(m.set_map(10, 2, 7, false));
    EXPECT_TRUE(m.usage_of(10).opaque);
    EXPECT_TRUE(m.usage_of(0).opaque);
    // Bus -1 removes the map. The call returns true because the synth stops being opaque, which
    // matters to the order as much as becoming opaque did.
    EXPECT_TRUE(m.set_map(10, 2, -1, false));
    EXPECT_FALSE(m.usage_of(10).opaque);
    // A plain control mapped to a bus changes nothing here.
    EXPECT_FALSE(m.set_map(10, 0, 7, false));
    EXPECT_FALSE(m.usage_of(10).opaque);
}

TEST(MirrorUsage, SortedChildrenOrdersWritersFirst) {
    TreeMirror m;
    ASSERT_TRUE(m.insert(1, group_body(), 0, 1).ok());
    ASSERT_TRUE(m.insert(10, synth_body(use({3}, {})), 1, 1).ok());  // R
    ASSERT_TRUE(m.insert(11, synth_body(use({}, {3})), 1, 1).ok());  // W
    // sorted_children only computes an order; nothing moves until it is handed to
    // set_children_order. An empty result means there is nothing to apply, so a caller can ask
    // after every change.
    const auto order = m.sorted_children(1);
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(*order, (std::vector<std::int32_t>{11, 10}));
    // Asking does not reorder.
    EXPECT_EQ(m.get(1)->body.group()->children.to_vector(), (std::vector<std::int32_t>{10, 11}));

    m.set_children_order(1, *order);
    EXPECT_EQ(m.get(1)->body.group()->children.to_vector(), (std::vector<std::int32_t>{11, 10}));
    EXPECT_EQ(m.sorted_children(1), std::nullopt);  // already in order
}

// A lone child, a synth, an unknown id and an empty group all give the same empty answer, so
// callers need not check the id first.
TEST(MirrorUsage, SortedChildrenNothingToDo) {
    TreeMirror m;
    ASSERT_TRUE(m.insert(1, group_body(), 0, 1).ok());
    ASSERT_TRUE(m.insert(10, synth_body(use({3}, {})), 1, 1).ok());
    EXPECT_EQ(m.sorted_children(1), std::nullopt);   // one child
    EXPECT_EQ(m.sorted_children(10), std::nullopt);  // a synth
    EXPECT_EQ(m.sorted_children(55), std::nullopt);  // unknown
    ASSERT_TRUE(m.insert(2, group_body(), 0, 1).ok());
    EXPECT_EQ(m.sorted_children(2), std::nullopt);  // empty
}

TEST(MirrorUsage, ChildGroupMovesBeforeReaderAsOneUnit) {
    TreeMirror m;
    ASSERT_TRUE(m.insert(1, group_body(), 0, 1).ok());
    ASSERT_TRUE(m.insert(10, synth_body(use({5}, {})), 1, 1).ok());  // reader of 5
    ASSERT_TRUE(m.insert(2, group_body(), 1, 1).ok());
    ASSERT_TRUE(m.insert(20, synth_body(use({}, {})), 2, 1).ok());
    ASSERT_TRUE(m.insert(21, synth_body(use({}, {5})), 2, 1).ok());  // writer of 5, nested
    // Group 2 is sorted by the combined usage of its children, so the write by 21 places the whole
    // group ahead of reader 10. Synth 20 moves along with it, and no child leaves its group.
    EXPECT_EQ(m.sorted_children(1), (std::vector<std::int32_t>{2, 10}));
}

TEST(MirrorUsage, ChangedUsageReordersThenSettles) {
    // The caller's flow after a control change: recompute, store, re-sort.
    TreeMirror m;
    ASSERT_TRUE(m.insert(1, group_body(), 0, 1).ok());
    ASSERT_TRUE(m.set_auto(1, true).ok());
    ASSERT_TRUE(m.insert(10, synth_body(use({4}, {})), 1, 1).ok());
    ASSERT_TRUE(m.insert(11, synth_body(use({}, {2}), {0}), 1, 1).ok());
    EXPECT_EQ(m.sorted_children(1), std::nullopt);

    EXPECT_TRUE(m.set_control(11, 0, 4.0f));
    // The sort works from the stored usage, so the new one must be stored before sorted_children
    // is asked. Until then 11 writes bus 2, shares nothing with 10, and no move is due; once it
    // writes bus 4, which 10 reads, it has to go first.
    EXPECT_TRUE(m.set_usage(11, m.fold_maps_into_usage(11, use({}, {4}))));
    const auto order = m.sorted_children(1);
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(*order, (std::vector<std::int32_t>{11, 10}));
    m.set_children_order(1, *order);
    EXPECT_EQ(m.sorted_children(1), std::nullopt);
    EXPECT_FALSE(m.set_usage(1, BusUsage{}));   // a group has no stored usage
    EXPECT_FALSE(m.set_usage(99, BusUsage{}));  // unknown
}

// A new order must name each present child exactly once, or the whole list is ignored. The lists
// tried are too short, contain a stranger, repeat a child and are too long; the second and third
// have the right length, so comparing sizes alone would let them drop child 10.
TEST(MirrorUsage, SetChildrenOrderDiscardsWhatIsNotAReordering) {
    TreeMirror m;
    ASSERT_TRUE(m.insert(1, group_body(), 0, 1).ok());
    ASSERT_TRUE(m.insert(10, synth_body({}), 1, 1).ok());
    ASSERT_TRUE(m.insert(11, synth_body({}), 1, 1).ok());
    const std::vector<std::int32_t> before{10, 11};
    m.set_children_order(1, {11});
    m.set_children_order(1, {11, 12});
    m.set_children_order(1, {11, 11});
    m.set_children_order(1, {10, 11, 0});
    EXPECT_EQ(m.get(1)->body.group()->children.to_vector(), before);
    m.set_children_order(10, {11, 10});  // not a group
    EXPECT_EQ(m.get(1)->body.group()->children.to_vector(), before);
    m.set_children_order(1, {11, 10});
    EXPECT_EQ(m.get(1)->body.group()->children.to_vector(), (std::vector<std::int32_t>{11, 10}));
}

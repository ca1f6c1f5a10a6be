// Control mapping, usage re-analysis and the re-sorting of automatically
// sorted groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/osc/translate/helpers.hpp"

namespace {

using namespace tarnweave;
using namespace translate::test_support;
namespace cmd = engine::cmd;

constexpr const char* kPlain = R"({"name": "plain",
    "controls": [{"name": "freq", "default": 100}, {"name": "amp", "default": 0.5}, {"name": "pan", "default": 0}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})";

void expect_map(const engine::Cmd& c, bool audio, std::int32_t node, std::uint32_t index, std::int32_t bus) {
    const auto& m = as<cmd::MapControl>(c);
    EXPECT_EQ(m.rate, audio ? 1 : 0);
    EXPECT_EQ(m.id, node);
    EXPECT_EQ(m.index, index);
    EXPECT_EQ(m.bus, bus);
}

class Mapping : public TranslatorFixture {
  protected:
    Mapping() : TranslatorFixture({kWriter, kReader, kPlain}) {}

    const translate::MirrorBody::Synth& synth(std::int32_t id) { return *t.mirror().get(id)->body.synth(); }
};

// ---- /node_map, /node_mapAudio ----

TEST_F(Mapping, MapOnGroupReachesSynthsWithTheControl) {
    ok("/group_new", {i(1), i(0), i(0)});
    ok("/synth_new", {s("plain"), i(1001), i(1), i(1)});
    ok("/synth_new", {s("writer"), i(1002), i(1), i(1)});
    ok("/synth_new", {s("default"), i(1003), i(1), i(1)});
    auto out = ok("/node_map", {i(1), s("amp"), i(7)});
    ASSERT_EQ(out.size(), 2u);
    expect_map(out[0], false, 1001, 1, 7);
    expect_map(out[1], false, 1003, 1, 7);
    ASSERT_EQ(synth(1001).maps.size(), 1u);
    EXPECT_EQ(synth(1001).maps[0], (translate::BusMap{1, 7, false}));
    EXPECT_TRUE(synth(1002).maps.empty());
}

TEST_F(Mapping, MapSkipsUnusablePairs) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    // A float bus, an unknown name, a negative index and a lone last argument.
    auto out =
        ok("/node_map", {i(1001), s("freq"), f(3.0f), s("nope"), i(1), i(-1), i(2), i(2), i(4), s("amp")});
    ASSERT_EQ(out.size(), 1u);
    expect_map(out[0], false, 1001, 2, 4);
    // Control-bus maps add no bus to the usage: no SetUsage.
    EXPECT_EQ(synth(1001).usage, node::BusUsage{});

    // -1 removes the map; the bus is never compared with the bus count.
    out = ok("/node_map", {i(1001), i(2), i(-1), i(0), i(100000)});
    ASSERT_EQ(out.size(), 2u);
    expect_map(out[0], false, 1001, 2, -1);
    expect_map(out[1], false, 1001, 0, 100000);
    ASSERT_EQ(synth(1001).maps.size(), 1u);
    EXPECT_EQ(synth(1001).maps[0].control, 0u);

    fails("/node_map", {}, "expected: id, then control/bus pairs");
    fails("/node_mapAudio", {s("1001"), s("freq"), i(1)}, "expected: id, then control/bus pairs");
    fails("/node_mapAudio", {i(4242), s("freq"), i(1)}, "node 4242 not found");
}

TEST_F(Mapping, AudioMapAddsAReadAndSendsUsage) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    auto out = ok("/node_mapAudio", {i(1001), s("freq"), i(9)});
    ASSERT_EQ(out.size(), 2u);
    expect_map(out[0], true, 1001, 0, 9);
    const auto& su = as<cmd::SetUsage>(out[1]);
    EXPECT_EQ(su.id, 1001);
    EXPECT_EQ(su.usage.reads, node::BusUsage::bit(9));
    EXPECT_FALSE(su.usage.opaque);
    EXPECT_EQ(synth(1001).usage.reads, node::BusUsage::bit(9));

    // Two maps of one synth in one message: one SetUsage after both.
    out = ok("/node_mapAudio", {i(1001), s("amp"), i(4), s("pan"), i(5)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(as<cmd::SetUsage>(out[2]).usage.reads,
              node::BusUsage::bit(9) | node::BusUsage::bit(4) | node::BusUsage::bit(5));
}

TEST_F(Mapping, MappedBusSelectingControlIsOpaqueUntilUnmapped) {
    ok("/synth_new", {s("reader"), i(1001), i(0), i(0), s("in"), i(3)});
    auto out = ok("/node_map", {i(1001), s("in"), i(2)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(as<cmd::SetUsage>(out[1]).usage.opaque);
    EXPECT_TRUE(synth(1001).usage.opaque);
    // Setting the control replaces the map: known again.
    out = ok("/node_set", {i(1001), s("in"), i(6)});
    ASSERT_EQ(out.size(), 2u);
    const auto& su = as<cmd::SetUsage>(out[1]);
    EXPECT_FALSE(su.usage.opaque);
    EXPECT_EQ(su.usage.reads, node::BusUsage::bit(6));
}

TEST_F(Mapping, FaustOutPseudoControl) {
    auto def = std::make_shared<faust::FaustDef>();
    def->name = "organ";
    def->params = {synth::ParamSpec{"freq", 440.0f, 20.0f, 2000.0f, 0.0f}};
    def->outputs = 2;
    translate::TranslatorTestAccess::add_faust_node(t, 1500, def, 0);
    auto out = ok("/node_map", {i(1500), s("out"), i(3)});
    ASSERT_EQ(out.size(), 2u);
    expect_map(out[0], false, 1500, 1, 3);
    const auto& su = as<cmd::SetUsage>(out[1]);
    EXPECT_EQ(su.id, 1500);
    EXPECT_TRUE(su.usage.opaque);
}

// ---- /node_mapRange, /node_mapAudioRange ----

TEST_F(Mapping, MapRange) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    auto out = ok("/node_mapRange", {i(1001), s("freq"), i(10), i(3)});
    ASSERT_EQ(out.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k)
        expect_map(out[k], false, 1001, k, 10 + static_cast<std::int32_t>(k));
    out = ok("/node_mapRange", {i(1001), s("freq"), i(-4), i(3)});
    ASSERT_EQ(out.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k) expect_map(out[k], false, 1001, k, -1);
    EXPECT_TRUE(synth(1001).maps.empty());

    out = ok("/node_mapAudioRange", {i(1001), i(1), i(6), i(2), i(0), i(20), i(0)});
    ASSERT_EQ(out.size(), 3u);  // two maps, then the usage; a count of 0 maps nothing
    expect_map(out[0], true, 1001, 1, 6);
    expect_map(out[1], true, 1001, 2, 7);
    EXPECT_EQ(as<cmd::SetUsage>(out[2]).usage.reads, node::BusUsage::bit(6) | node::BusUsage::bit(7));
}

TEST_F(Mapping, MapRangeCountsAreLimitedToExistingControls) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    auto out = ok("/node_mapRange", {i(1001), s("amp"), i(2'147'483'640), i(2'147'483'647)});
    ASSERT_EQ(out.size(), 2u);
    expect_map(out[0], false, 1001, 1, 2'147'483'640);
    expect_map(out[1], false, 1001, 2, 2'147'483'641);
    EXPECT_TRUE(ok("/node_mapAudioRange", {i(1001), i(3), i(0), i(1'000'000'000)}).empty());
}

TEST_F(Mapping, MapRangeErrors) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    struct Case {
        std::vector<Value> args;
        std::string text;
    };
    const Case cases[] = {
        {{}, "expected: id, then (control, busIndex, numControls) groups"},
        {{f(1.0f), i(0), i(0), i(1)}, "expected: id, then (control, busIndex, numControls) groups"},
        {{i(4242), i(0), i(0), i(1)}, "node 4242 not found"},
        {{i(1001), i(0), i(0)}, "expected (control, busIndex, numControls) groups"},
        {{i(1001), i(0), i(0), i(-1)}, "numControls must be >= 0"},
        {{i(1001), i(0), i(0), s("2")}, "expected int busIndex and numControls"},
        {{i(1001), i(0), f(0.0f), i(2)}, "expected int busIndex and numControls"},
        {{i(1001), i(-1), i(0), i(1)}, "unknown control"},
        {{i(1001), s("nope"), i(0), i(1)}, "unknown control"},
        {{i(1001), f(0.0f), i(0), i(1)}, "unknown control"},
    };
    for (const char* address : {"/node_mapRange", "/node_mapAudioRange"})
        for (const Case& c : cases) EXPECT_TRUE(fails(address, c.args, c.text).empty()) << c.text;
}

// ---- Re-sorting ----

TEST_F(Mapping, ResortWalksUpThroughUnsortedGroups) {
    // root: [group 1: [reader of bus 3], writer of bus 3]
    ok("/group_new", {i(1), i(0), i(0)});
    ok("/synth_new", {s("reader"), i(1001), i(0), i(1), s("in"), i(3)});
    ok("/synth_new", {s("writer"), i(1002), i(1), i(0), s("out"), i(3)});
    EXPECT_TRUE(t.mirror().set_auto(0, true).ok());

    engine::CmdList out;
    t.resort_from(1, out);
    ASSERT_EQ(out.size(), 1u);
    expect_move(out[0], 1, 1, 1002);
    EXPECT_EQ(children(0), (std::vector<std::int32_t>{1002, 1}));
    // Already in order: nothing more.
    out.clear();
    t.resort_from(1, out);
    t.resort_from(std::nullopt, out);
    t.resort_from(9999, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(Mapping, SortedGroupMovesEveryChildAfterTheFirst) {
    ok("/group_new", {i(1), i(0), i(0)});
    // [R1, R2, R3, W]: all three read bus 4, W writes it.
    for (int id : {1001, 1002, 1003}) ok("/synth_new", {s("reader"), i(id), i(1), i(1), s("in"), i(4)});
    ok("/synth_new", {s("writer"), i(1004), i(1), i(1), s("out"), i(4)});
    auto out = ok("/group_sortMode", {i(1), i(1)});
    ASSERT_EQ(out.size(), 3u);
    expect_move(out[0], 1, 1001, 1004);
    expect_move(out[1], 1, 1002, 1001);
    expect_move(out[2], 1, 1003, 1002);
    EXPECT_EQ(children(1), (std::vector<std::int32_t>{1004, 1001, 1002, 1003}));

    // A sorted group with one child never moves anything.
    ok("/group_new", {i(2), i(1), i(0)});
    ok("/group_sortMode", {i(2), i(1)});
    EXPECT_EQ(ok("/synth_new", {s("reader"), i(1005), i(0), i(2), s("in"), i(4)}).size(), 1u);
}

TEST_F(Mapping, UsageChangeReordersTheSortedParent) {
    ok("/group_new", {i(1), i(0), i(0)});
    ok("/group_sortMode", {i(1), i(1)});
    ok("/synth_new", {s("reader"), i(1001), i(1), i(1), s("in"), i(3)});
    ok("/synth_new", {s("writer"), i(1002), i(1), i(1), s("out"), i(5)});
    EXPECT_EQ(children(1), (std::vector<std::int32_t>{1001, 1002}));
    // The writer now writes what the reader reads: SetUsage, then the move.
    auto out = ok("/node_set", {i(1002), s("out"), i(3)});
    ASSERT_EQ(out.size(), 3u);
    as<cmd::SetControl>(out[0]);
    EXPECT_EQ(as<cmd::SetUsage>(out[1]).usage.writes, node::BusUsage::bit(3));
    expect_move(out[2], 1, 1001, 1002);
    EXPECT_EQ(children(1), (std::vector<std::int32_t>{1002, 1001}));
}

TEST_F(Mapping, ReanalyzeOfGroupsAndUnknownNodes) {
    ok("/group_new", {i(1), i(0), i(0)});
    engine::CmdList out;
    t.reanalyze_and_resort(1, out);  // a group: no SetUsage
    t.reanalyze_and_resort(4242, out);
    t.reanalyze_and_resort(0, out);
    EXPECT_TRUE(out.empty());

    // A synth known only by its definition (mirror entry gone): nothing.
    ok("/synth_new", {s("writer"), i(1001), i(0), i(0)});
    ok("/node_free", {i(1001)});
    t.reanalyze_and_resort(1001, out);
    EXPECT_TRUE(out.empty());
    // Its controls can still be addressed; no mirror, no usage.
    auto set = ok("/node_set", {i(1001), s("out"), i(2)});
    EXPECT_EQ(set.size(), 1u);
}

TEST_F(Mapping, MoveBetweenUnsortedGroupsReSortsTheSortedAncestor) {
    // Sorted group 1 holds groups 2 and 3; group 2 holds a reader and a
    // writer of bus 3, group 3 nothing.
    ok("/group_new", {i(1), i(0), i(0), i(2), i(1), i(1), i(3), i(1), i(1)});
    ok("/synth_new", {s("reader"), i(1001), i(1), i(2), s("in"), i(3)});
    ok("/synth_new", {s("writer"), i(1002), i(1), i(2), s("out"), i(3)});
    ok("/group_sortMode", {i(1), i(1)});
    EXPECT_EQ(children(1), (std::vector<std::int32_t>{2, 3}));
    // The writer moves to group 3: group 3 now writes what group 2 reads.
    auto out = ok("/group_tail", {i(3), i(1002)});
    ASSERT_EQ(out.size(), 2u);
    expect_move(out[0], 3, 1002, 3);
    expect_move(out[1], 1, 2, 3);
    EXPECT_EQ(children(1), (std::vector<std::int32_t>{3, 2}));
    // Moving a node inside the sorted group by hand is refused.
    fails("/node_before", {i(2), i(3)},
          "node 2 is in an auto-sorted group (/group_sortMode): manual moves are disabled there");
}

}  // namespace

// With a budget of tree work set (a client packet's), messages of many
// items are refused at the item past it, and so is a change whose sorting
// upwards through a chain of sorted groups passes it midway; without one,
// the same messages go through.
TEST_F(Mapping, WorkPastTheBudgetRefusesTheMessage) {
    // root > 1 > 2 > ... > 20, every group sorted, a reader beside each
    // group below the first, a writer at the foot.
    for (int g = 1; g <= 20; ++g) {
        ok("/group_new", {i(g), i(0), i(g - 1)});
        if (g > 1) ok("/synth_new", {s("reader"), i(1000 + g), i(1), i(g - 1), s("in"), i(3)});
    }
    ok("/synth_new", {s("writer"), i(1100), i(0), i(20), s("out"), i(2)});
    for (int g = 1; g <= 20; ++g) ok("/group_sortMode", {i(g), i(1)});

    std::vector<osc::Value> sort_pairs;
    for (int g = 1; g <= 20; ++g) sort_pairs.insert(sort_pairs.end(), {i(g), i(1)});
    // Moves between two unsorted groups at the root, 40 and 41.
    ok("/group_new", {i(40), i(1), i(0)});
    ok("/group_new", {i(41), i(1), i(0)});
    ok("/synth_new", {s("writer"), i(1200), i(0), i(40)});
    std::vector<osc::Value> moves;
    for (int k = 0; k < 20; ++k) moves.insert(moves.end(), {i(40 + (k + 1) % 2), i(1200)});
    const std::vector<std::pair<std::string, std::vector<osc::Value>>> heavy = {
        {"/node_set", {i(1100), s("out"), i(3)}},  // sorts all twenty levels
        {"/group_sortMode", sort_pairs},
        {"/group_tail", moves},
    };
    constexpr std::uint64_t kBudget = 40;
    for (const auto& [address, args] : heavy) {
        SCOPED_TRACE(address);
        t.mirror().set_budget(kBudget);
        engine::CmdList out;
        const Status st = t.translate(tw_test::msg(address, args), out);
        t.mirror().end_budget();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().rfind("too much work in one packet: ", 0), 0u) << st.error();
        EXPECT_NE(st.error().find(" node visits (at most 40 per packet)"), std::string::npos) << st.error();
    }
    for (const auto& [address, args] : heavy) ok(address, args);
}

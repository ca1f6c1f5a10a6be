// Tree, node, definition and buffer queries, built from a translator driven by
// real node and group messages.
#include "src/osc/translate/queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/dsp/buffer.hpp"
#include "tests/osc/translate/helpers.hpp"

namespace {

using namespace tarnweave;
using namespace translate::test_support;
using Payload = CmdTranslator::Payload;

// Writes buses 0 and 1.
constexpr const char* kSine = R"({"name": "sine", "controls": [{"name": "freq", "default": 440}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]},
              {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 0}]},
              {"kind": "Out", "inputs": [{"const": 1}, {"ugen": 0}]}]})";
// Its output bus comes from another UGen: unknown on the control side.
constexpr const char* kWild = R"({"name": "wild",
    "ugens": [{"kind": "Sine", "inputs": [{"const": 1}]}, {"kind": "Out", "inputs": [{"ugen": 0}, {"ugen": 0}]}]})";
// One control of each type.
constexpr const char* kTyped = R"({"name": "typed",
    "controls": [{"name": "a", "default": 1.5}, {"name": "t", "default": 0, "rate": "tr"},
                 {"name": "i", "default": 2, "rate": "ir"}],
    "ugens": [{"kind": "Sine", "inputs": [{"const": 1}]}]})";
// The second control has no name.
constexpr const char* kUnnamed = R"({"name": "unnamed",
    "controls": [{"name": "freq", "default": 100}, {"name": "", "default": 7}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})";

// Builds a Faust definition in memory. Each parameter gets its own values, so a mixed-up field or
// parameter shows in a comparison: the first has default 1, minimum -9 and maximum 11, the second
// 2, -8 and 12, and the step is 0.5 throughout.
faust::FaustDefRef faust_def(std::string name, std::vector<std::string> labels, std::size_t ins,
                             std::size_t outs) {
    auto def = std::make_shared<faust::FaustDef>();
    def->name = std::move(name);
    float init = 1.0f;
    for (auto& l : labels) {
        def->params.push_back(synth::ParamSpec{std::move(l), init, init - 10.0f, init + 10.0f, 0.5f});
        init += 1.0f;
    }
    def->inputs = ins;
    def->outputs = outs;
    return def;
}

// Holds one translator per test. The helpers feed it messages and read its answers, and no engine
// runs, so what a query reports comes from the translator's own state.
class Queries : public ::testing::Test {
  protected:
    Queries() : t(fresh()) {}

    // Definitions go straight to d_recv, as JSON text. ASSERT_TRUE returns from this helper only:
    // after a failed load the test body goes on, and its later messages may fail too.
    void load(std::initializer_list<const char*> defs) {
        for (const char* def : defs) {
            auto r = t.d_recv(std::vector<Value>{s(def)});
            ASSERT_TRUE(r.ok()) << r.error();
        }
    }
    // Requires the translator to accept the message. The address is copied into the message so
    // that it can still be printed on failure, while the arguments are moved. The engine commands
    // in `out` are dropped; only the effect on the translator matters here.
    void ok(std::string address, std::vector<Value> args) {
        engine::CmdList out;
        auto r = t.translate(osc::Message{address, std::move(args)}, out);
        ASSERT_TRUE(r.ok()) << address << ": " << r.error();
    }
    // Returns the error text of a query that has to fail. If it succeeds, the expectation records
    // that and an empty string comes back, so error() is not called on a good result.
    std::string tree_error(std::int32_t group, std::int32_t level) {
        auto r = t.query_tree(group, level);
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string() : r.error();
    }
    std::string dump_error(std::int32_t group) {
        auto r = t.dump_graph(group);
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string() : r.error();
    }
    // The counterpart of tree_error: a failed query is recorded with its message and yields an
    // empty payload, so value() is not called on an error and the test can go on.
    Payload tree(std::int32_t group, std::int32_t level) {
        auto r = t.query_tree(group, level);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r.value() : Payload{};
    }
    std::string dump(std::int32_t group) {
        auto r = t.dump_graph(group);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r.value() : std::string();
    }

    CmdTranslator t;
};

// ---- bus_list ----

TEST(BusList, Texts) {
    using node::BusMask;
    // The shifts below need a left operand of the mask's own type; a plain int 1 shifted by 63 or
    // 127 would be undefined. Shifts bind tighter than |, so the cases need no parentheses.
    const BusMask one = 1;
    // Bits 63 and 64 lie on either side of a 64-bit word boundary and 127 is the highest bit, so a
    // mask handled in two halves or cut short would give a wrong text.
    const struct {
        BusMask mask;
        const char* text;
    } cases[] = {
        {0, "-"},
        {one, "0"},
        {one | one << 1 | one << 17, "0,1,17"},
        {one << 127, "127"},
        {one << 63 | one << 64, "63,64"},
        {one << 5 | one << 127, "5,127"},
    };
    for (const auto& c : cases) EXPECT_EQ(translate::queries::bus_list(c.mask), c.text);

    // Builds "0,1,2" and so on up to 127, with a comma before every number but the first, to
    // compare with a mask that has all 128 bits set.
    std::string all;
    for (int b = 0; b < 128; ++b) all += (b ? "," : "") + std::to_string(b);
    EXPECT_EQ(translate::queries::bus_list(~BusMask{0}), all);
}

TEST(RateText, ControlTypes) {
    using synthdef::ControlType;
    EXPECT_EQ(translate::queries::rate_text(ControlType::Plain), "kr");
    EXPECT_EQ(translate::queries::rate_text(ControlType::Trigger), "tr");
    EXPECT_EQ(translate::queries::rate_text(ControlType::Scalar), "ir");
}

// ---- node_info ----

TEST_F(Queries, NodeInfoUnknownIdAnswersFourMinusOnes) {
    // The asked id is echoed even when it is negative. The fifth value tells the cases apart: -1
    // for an unknown node, 0 for a synth, 1 for a group.
    for (std::int32_t id : {4242, -1, -7, 1})
        EXPECT_EQ(t.node_info(id), (Payload{i(id), i(-1), i(-1), i(-1), i(-1)}));
}

TEST_F(Queries, NodeInfoOfEmptyRoot) {
    // A group answers with id, parent, previous sibling, next sibling, 1, first child, last child
    // and name. The root has no parent, so its second value is -1, and an empty group has -1 for
    // both children.
    EXPECT_EQ(t.node_info(0), (Payload{i(0), i(-1), i(-1), i(-1), i(1), i(-1), i(-1), s("")}));
}

TEST_F(Queries, NodeInfoOfRootWithChildrenAndName) {
    // One message makes three groups. Each takes an id, an add action and a target, and a string
    // after these names that group: "fx" belongs to 1001, while 1000 and 1002 stay unnamed.
    ok("/group_new", {i(1000), i(1), i(0), i(1001), i(1), i(0), s("fx"), i(1002), i(1), i(0)});
    ok("/group_name", {i(0), s("top")});
    EXPECT_EQ(t.node_info(0), (Payload{i(0), i(-1), i(-1), i(-1), i(1), i(1000), i(1002), s("top")}));
}

TEST_F(Queries, NodeInfoOfGroupsShowsSiblingsChildrenAndName) {
    ok("/group_new", {i(1000), i(1), i(0), i(1001), i(1), i(0), s("fx"), i(1002), i(1), i(0)});
    // Action 0 adds at the head of the target and action 1 at its tail, so 1001 ends up with the
    // children 2000, 2001, 2002 in that order.
    ok("/group_new", {i(2000), i(0), i(1001), i(2001), i(1), i(1001), i(2002), i(1), i(1001)});
    EXPECT_EQ(t.node_info(1000), (Payload{i(1000), i(0), i(-1), i(1001), i(1), i(-1), i(-1), s("")}));
    EXPECT_EQ(t.node_info(1001), (Payload{i(1001), i(0), i(1000), i(1002), i(1), i(2000), i(2002), s("fx")}));
    EXPECT_EQ(t.node_info(1002), (Payload{i(1002), i(0), i(1001), i(-1), i(1), i(-1), i(-1), s("")}));
    EXPECT_EQ(t.node_info(2001), (Payload{i(2001), i(1001), i(2000), i(2002), i(1), i(-1), i(-1), s("")}));

    // Moves and renames show at once, before any engine has run.
    ok("/group_head", {i(0), i(1002)});
    // The root's order is now 1002, 1000, 1001, so 1001 has no next sibling any more. An empty
    // name clears "fx".
    ok("/group_name", {i(1001), s("")});
    EXPECT_EQ(t.node_info(1002), (Payload{i(1002), i(0), i(-1), i(1000), i(1), i(-1), i(-1), s("")}));
    EXPECT_EQ(t.node_info(1001), (Payload{i(1001), i(0), i(1000), i(-1), i(1), i(2000), i(2002), s("")}));
}

TEST_F(Queries, NodeInfoOfDefaultSynth) {
    ok("/synth_new", {s("default"), i(1000), i(0), i(0), s("freq"), f(660.0f)});
    // A synth answers with the same four links, then 0, the definition name, the control count and
    // a name and value per control. After them come the number of maps, the audio buses read and
    // the audio buses written, with "-" for none.
    EXPECT_EQ(t.node_info(1000),
              (Payload{i(1000), i(0), i(-1), i(-1), i(0), s("default"), i(3), s("freq"), f(660.0f), s("amp"),
                       f(0.2f), s("gate"), f(1.0f), i(0), s("-"), s("0,1")}));
    // The control is given by index here: 2 is gate, after freq and amp. Its value is at position
    // 12, after seven leading values, two full pairs and its own name.
    ok("/node_set", {i(1000), i(2), f(0.0f)});
    const Payload p = t.node_info(1000);
    ASSERT_EQ(p.size(), 16u);
    EXPECT_EQ(p[12], f(0.0f));
}

TEST_F(Queries, NodeInfoListsMapsInOrderAndAudioMapReads) {
    ok("/synth_new", {s("default"), i(1000), i(0), i(0)});
    ok("/node_map", {i(1000), s("amp"), i(5)});
    ok("/node_mapAudio", {i(1000), s("freq"), i(3)});
    // Each map is listed as control index, bus and an audio flag: (1, 5, 0) for amp and (0, 3, 1)
    // for freq. Only the audio map adds to the buses read, and the controls still report their own
    // values, 440 and 0.2.
    EXPECT_EQ(t.node_info(1000),
              (Payload{i(1000),   i(0),     i(-1),   i(-1),     i(0),    s("default"), i(3), s("freq"),
                       f(440.0f), s("amp"), f(0.2f), s("gate"), f(1.0f), i(2),         i(1), i(5),
                       i(0),      i(0),     i(3),    i(1),      s("3"),  s("0,1")}));

    // Mapping a control again moves its entry to the end; bus -1 unmaps.
    ok("/node_map", {i(1000), s("amp"), i(9), s("freq"), i(-1)});
    // Bus -1 in /node_map also removes the map that /node_mapAudio had set on freq, so the list of
    // buses read goes back to "-".
    EXPECT_EQ(t.node_info(1000),
              (Payload{i(1000), i(0), i(-1), i(-1), i(0), s("default"), i(3), s("freq"), f(440.0f), s("amp"),
                       f(0.2f), s("gate"), f(1.0f), i(1), i(1), i(9), i(0), s("-"), s("0,1")}));
}

TEST_F(Queries, NodeInfoBusListsFollowControls) {
    load({kReader});
    ok("/group_new", {i(1000), i(1), i(0)});
    ok("/synth_new", {s("reader"), i(1001), i(1), i(1000), s("in"), i(4), s("out"), i(9)});
    // The bus lists follow the synth's present control values: in is 4 and out is 9, so it reads
    // bus 4 and writes bus 9.
    EXPECT_EQ(t.node_info(1001), (Payload{i(1001), i(1000), i(-1), i(-1), i(0), s("reader"), i(2), s("in"),
                                          f(4.0f), s("out"), f(9.0f), i(0), s("4"), s("9")}));
    // Beyond the last audio bus (16 here) the bus UGens clamp to bus 15.
    ok("/node_set", {i(1001), s("out"), f(200.0f)});
    const Payload p = t.node_info(1001);
    ASSERT_EQ(p.size(), 14u);
    // The control reports 200 as it was set; only the bus list is clamped.
    EXPECT_EQ(p[10], f(200.0f));
    EXPECT_EQ(p[13], s("15"));
}

TEST_F(Queries, FaustSynthListsParametersThenOutAndIn) {
    translate::TranslatorTestAccess::add_faust_node(t, 1500, faust_def("organ", {"freq", "gain"}, 1, 2), 0);
    // Four controls are counted: the two parameters, then out and in, which both start at 0. One
    // input from bus 0 reads "0", and two outputs from bus 0 write "0,1".
    EXPECT_EQ(t.node_info(1500),
              (Payload{i(1500), i(0), i(-1), i(-1), i(0), s("organ"), i(4), s("freq"), f(1.0f), s("gain"),
                       f(2.0f), s("out"), f(0.0f), s("in"), f(0.0f), i(0), s("0"), s("0,1")}));
    // Two outputs starting at bus 6 cover buses 6 and 7.
    ok("/node_set", {i(1500), s("out"), f(6.0f)});
    const Payload p = t.node_info(1500);
    ASSERT_EQ(p.size(), 18u);
    EXPECT_EQ(p[12], f(6.0f));
    EXPECT_EQ(p[17], s("6,7"));
}

TEST_F(Queries, FaustParameterWithEmptyLabelIsReportedByIndex) {
    translate::TranslatorTestAccess::add_faust_node(t, 1500, faust_def("odd", {"", "gain"}, 0, 0), 0);
    Payload p;
    // With false the payload holds only the control count and the pairs, without maps or bus
    // lists. A control without a name is labelled by its index as an integer, here 0 in place of a
    // string.
    t.synth_payload(1500, false, p);
    EXPECT_EQ(p, (Payload{i(4), i(0), f(1.0f), s("gain"), f(2.0f), s("out"), f(0.0f), s("in"), f(0.0f)}));
}

TEST_F(Queries, UnnamedControlIsReportedByIndex) {
    load({kUnnamed});
    ok("/synth_new", {s("unnamed"), i(1000), i(0), i(0)});
    Payload p;
    t.synth_payload(1000, false, p);
    EXPECT_EQ(p, (Payload{i(2), s("freq"), f(100.0f), i(1), f(7.0f)}));
}

TEST_F(Queries, ControlsBeyondTheDefinitionAreReportedByIndex) {
    // A synth with more control values than its definition names (and a
    // Faust one with more than parameters + 2) labels the extras by index.
    load({kSine});
    ok("/synth_new", {s("sine"), i(1000), i(0), i(0)});
    // The extra value is put straight into the mirror. The definition names only control 0, so the
    // value at index 1 has no name to report.
    t.mirror().get_mut(1000)->body.synth()->controls.push_back(3.0f);
    Payload p;
    t.synth_payload(1000, false, p);
    EXPECT_EQ(p, (Payload{i(2), s("freq"), f(440.0f), i(1), f(3.0f)}));

    translate::TranslatorTestAccess::add_faust_node(t, 1500, faust_def("organ", {"freq"}, 0, 1), 0);
    t.mirror().get_mut(1500)->body.synth()->controls.push_back(4.0f);
    // synth_payload appends to what it is given, so the first synth's values have to be cleared
    // before the next call.
    p.clear();
    t.synth_payload(1500, false, p);
    EXPECT_EQ(p, (Payload{i(4), s("freq"), f(1.0f), s("out"), f(0.0f), s("in"), f(0.0f), i(3), f(4.0f)}));
}

TEST_F(Queries, SynthWithoutNodeDefinitionIsReportedByIndex) {
    // This synth is inserted with a ready-made bus usage and no definition. The answer can then
    // take its written bus only from the stored usage, and label its controls only by index.
    node::BusUsage usage;
    usage.writes = node::BusUsage::bit(2);
    ASSERT_TRUE(
        t.mirror()
            .insert(1700,
                    translate::MirrorBody(translate::MirrorBody::Synth{usage, "ghost", {0.5f, 1.5f}, {}, {}}),
                    0, 1)
            .ok());
    EXPECT_EQ(t.node_info(1700), (Payload{i(1700), i(0), i(-1), i(-1), i(0), s("ghost"), i(2), i(0), f(0.5f),
                                          i(1), f(1.5f), i(0), s("-"), s("2")}));
}

TEST_F(Queries, SynthPayloadAppendsNothingForGroupsAndUnknownIds) {
    ok("/group_new", {i(1000), i(1), i(0)});
    // The value 99 is there beforehand to show that the call neither adds anything nor clears what
    // the caller already had.
    Payload p{i(99)};
    t.synth_payload(1000, true, p);
    t.synth_payload(0, true, p);
    t.synth_payload(4242, true, p);
    EXPECT_EQ(p, (Payload{i(99)}));
}

TEST_F(Queries, FreedNodesAreUnknownAtOnce) {
    ok("/synth_new", {s("default"), i(1000), i(0), i(0)});
    ok("/group_new", {i(1001), i(1), i(0)});
    ok("/node_free", {i(1000)});
    EXPECT_EQ(t.node_info(1000), (Payload{i(1000), i(-1), i(-1), i(-1), i(-1)}));
    // Freeing 1000 also unlinks it from its sibling: 1001 now has -1 as its previous node.
    EXPECT_EQ(t.node_info(1001), (Payload{i(1001), i(0), i(-1), i(-1), i(1), i(-1), i(-1), s("")}));
}

// ---- query_tree ----

TEST_F(Queries, QueryTreeLevel0OfSynthAndEmptyGroup) {
    ok("/group_new", {i(1000), i(1), i(0), s("outer")});
    ok("/synth_new", {s("default"), i(1001), i(1), i(1000)});
    ok("/group_new", {i(1002), i(1), i(1000), s("sub")});
    // The answer starts with the level, then the asked group's id, child count and name. A child
    // group follows the same pattern, while a synth has -1 in place of the child count and then
    // its definition name.
    EXPECT_EQ(tree(1000, 0), (Payload{i(0), i(1000), i(2), s("outer"), i(1001), i(-1), s("default"), i(1002),
                                      i(0), s("sub")}));
}

TEST_F(Queries, QueryTreeOfEmptyRoot) {
    EXPECT_EQ(tree(0, 0), (Payload{i(0), i(0), i(0), s("")}));
    EXPECT_EQ(tree(0, 2), (Payload{i(2), i(0), i(0), s("")}));
}

TEST_F(Queries, QueryTreeIsDepthFirstAndLevelsAddControlsThenDetails) {
    load({kWriter});
    // root: group 1 "a" { writer 10, group 2 { writer 20 } }, writer 30
    ok("/group_new", {i(1), i(1), i(0), s("a")});
    ok("/synth_new", {s("writer"), i(10), i(1), i(1), s("out"), i(3)});
    ok("/group_new", {i(2), i(1), i(1)});
    ok("/synth_new", {s("writer"), i(20), i(1), i(2)});
    ok("/synth_new", {s("writer"), i(30), i(1), i(0), s("out"), i(5)});
    // Gives one nested synth an audio map, so that level 2 has a map entry to show: control 0, bus
    // 7, audio flag 1.
    ok("/node_mapAudio", {i(20), s("out"), i(7)});

    // Counts cover direct children only: the root has 2, group 1 and synth 30. Synth 20 comes
    // before 30 because group 2 is finished before the walk returns to the root.
    EXPECT_EQ(tree(0, 0), (Payload{i(0), i(0), i(2), s(""),    //
                                   i(1), i(2), s("a"),         //
                                   i(10), i(-1), s("writer"),  //
                                   i(2), i(1), s(""),          //
                                   i(20), i(-1), s("writer"),  //
                                   i(30), i(-1), s("writer")}));
    EXPECT_EQ(tree(0, 1), (Payload{i(1),  i(0),  i(2),        s(""),                     //
                                   i(1),  i(2),  s("a"),                                 //
                                   i(10), i(-1), s("writer"), i(1),  s("out"), f(3.0f),  //
                                   i(2),  i(1),  s(""),                                  //
                                   i(20), i(-1), s("writer"), i(1),  s("out"), f(0.0f),  //
                                   i(30), i(-1), s("writer"), i(1),  s("out"), f(5.0f)}));
    // A mapped bus-selecting control: the usage is opaque (not shown here)
    // and the audio map reads its bus.
    EXPECT_EQ(
        tree(0, 2),
        (Payload{i(2),   i(0),  i(2),        s(""),                                           //
                 i(1),   i(2),  s("a"),                                                       //
                 i(10),  i(-1), s("writer"), i(1),  s("out"), f(3.0f), i(0), s("-"), s("3"),  //
                 i(2),   i(1),  s(""),                                                        //
                 i(20),  i(-1), s("writer"), i(1),  s("out"), f(0.0f), i(1), i(0),   i(7),   i(1), s("7"),
                 s("0"),  //
                 i(30),  i(-1), s("writer"), i(1),  s("out"), f(5.0f), i(0), s("-"), s("5")}));
    // A subtree alone.
    EXPECT_EQ(tree(2, 1),
              (Payload{i(1), i(2), i(1), s(""), i(20), i(-1), s("writer"), i(1), s("out"), f(0.0f)}));
}

TEST_F(Queries, QueryTreeLevelOutsideZeroToTwoIsTakenAsGiven) {
    load({kWriter});
    ok("/synth_new", {s("writer"), i(10), i(1), i(0)});
    // The level is echoed unchanged, but below 1 no controls are added, as with 0, and 3 gives the
    // same details as 2.
    EXPECT_EQ(tree(0, -1), (Payload{i(-1), i(0), i(1), s(""), i(10), i(-1), s("writer")}));
    EXPECT_EQ(tree(0, 3), (Payload{i(3), i(0), i(1), s(""), i(10), i(-1), s("writer"), i(1), s("out"),
                                   f(0.0f), i(0), s("-"), s("0")}));
}

TEST_F(Queries, QueryTreeShowsAutomaticOrder) {
    load({kWriter, kReader});
    ok("/group_new", {i(1000), i(1), i(0), s("fx")});
    ok("/group_sortMode", {i(1000), i(1)});
    ok("/synth_new", {s("reader"), i(1001), i(1), i(1000), s("in"), i(4), s("out"), i(5)});
    ok("/synth_new", {s("writer"), i(1002), i(1), i(1000), s("out"), i(4)});
    // The reader was added first, yet the writer is listed first: it writes bus 4, which the
    // reader takes as input, so the automatic order puts it ahead.
    EXPECT_EQ(tree(1000, 0), (Payload{i(0), i(1000), i(2), s("fx"), i(1002), i(-1), s("writer"), i(1001),
                                      i(-1), s("reader")}));
    EXPECT_EQ(t.node_info(1000), (Payload{i(1000), i(0), i(-1), i(-1), i(1), i(1002), i(1001), s("fx")}));
}

TEST_F(Queries, QueryTreeErrors) {
    ok("/synth_new", {s("default"), i(1000), i(0), i(0)});
    // An unknown id and a node that is not a group give different errors, and a negative id counts
    // as unknown.
    EXPECT_EQ(tree_error(77, 0), "group 77 not found");
    EXPECT_EQ(tree_error(-1, 1), "group -1 not found");
    EXPECT_EQ(tree_error(1000, 2), "node 1000 is not a group");
}

TEST_F(Queries, DeepTreesDoNotRecurse) {
    // A chain of nested groups far deeper than a call stack would allow.
    constexpr std::int32_t kDepth = 150000;
    // Each group goes into the one made just before it, and group 1 into the root, so ids have to
    // be created in rising order. `out` is new on each pass, so the commands do not pile up.
    for (std::int32_t id = 1; id <= kDepth; ++id) {
        engine::CmdList out;
        ASSERT_TRUE(t.translate(osc::Message{"/group_new", {i(id), i(0), i(id - 1)}}, out).ok());
    }
    const Payload p = tree(0, 2);
    // Four values describe the level and the root, and each nested group adds id, child count and
    // name. The innermost group's id is therefore third from the end, followed by its child count
    // of 0.
    ASSERT_EQ(p.size(), 4u + 3u * kDepth);
    EXPECT_EQ(p[4], i(1));
    EXPECT_EQ(p[p.size() - 3], i(kDepth));
    EXPECT_EQ(p[p.size() - 2], i(0));
    // The dump prints the direct children only, so the whole chain below group 1 takes a single
    // line.
    EXPECT_EQ(dump(0), "group 0 (manual)\n  1 group  reads -  writes -\n");
}

// ---- dump_graph ----

TEST_F(Queries, DumpGraphOfRootWithSynthAndAutoGroup) {
    load({kSine, kReader, kWild});
    ok("/synth_new", {s("sine"), i(1000), i(1), i(0)});
    ok("/group_new", {i(1001), i(1), i(0), s("fx")});
    ok("/group_sortMode", {i(1001), i(1)});
    ok("/synth_new", {s("reader"), i(1002), i(1), i(1001), s("in"), i(0), s("out"), i(1)});
    // The two readers form a loop: 1002 reads bus 0 and writes 1, while 1003 reads 1 and writes 0.
    // Neither order puts each writer before its reader, so the checks on the inner dump do not
    // depend on the order of the children.
    ok("/synth_new", {s("reader"), i(1003), i(1), i(1001), s("in"), i(1), s("out"), i(0)});
    ok("/synth_new", {s("wild"), i(1004), i(1), i(1001)});
    // A child group's line sums up what is inside it: the readers give buses 0 and 1 both ways,
    // and the wild synth, whose bus is unknown, makes the whole group dynamic.
    EXPECT_EQ(dump(0),
              "group 0 (manual)\n"
              "  1000 sine  reads -  writes 0,1\n"
              "  1001 group \"fx\" (auto)  reads 0,1  writes 0,1  dynamic\n");
    const std::string inner = dump(1001);
    EXPECT_EQ(inner.substr(0, inner.find('\n')), "group 1001 \"fx\" (auto)");
    // The newlines at both ends make this match a complete line, wherever the sort has put it.
    EXPECT_NE(inner.find("\n  1004 wild  reads -  writes -  dynamic\n"), std::string::npos);
}

TEST_F(Queries, DumpGraphOfEmptyUnnamedGroup) {
    ok("/group_new", {i(5), i(1), i(0)});
    EXPECT_EQ(dump(5), "group 5 (manual)\n");
}

TEST_F(Queries, DumpGraphHeaderFlagsAndChildGroupKinds) {
    load({kWriter});
    ok("/group_new", {i(7), i(1), i(0), s("x")});
    ok("/group_sortMode", {i(7), i(1)});
    ok("/group_parallel", {i(7), i(1)});
    ok("/group_new", {i(8), i(1), i(7), i(9), i(1), i(7), s("bus\"y"), i(10), i(1), i(7)});
    ok("/group_parallel", {i(9), i(1)});
    ok("/group_sortMode", {i(10), i(1)});
    // Bus 127 lies beyond the 16 audio buses, so the dumps show the write on bus 15.
    ok("/synth_new", {s("writer"), i(11), i(1), i(9), s("out"), i(127)});
    // The header names the mode and the parallel flag. A child group's line shows only (auto), so
    // group 9, which is manual and parallel, has no mark at all. A quote inside a name is escaped
    // with a backslash.
    EXPECT_EQ(dump(7),
              "group 7 \"x\" (auto, parallel)\n"
              "  8 group  reads -  writes -\n"
              "  9 group \"bus\\\"y\"  reads -  writes 15\n"
              "  10 group (auto)  reads -  writes -\n");
    EXPECT_EQ(dump(9), "group 9 \"bus\\\"y\" (manual, parallel)\n  11 writer  reads -  writes 15\n");
}

TEST_F(Queries, DumpGraphMarksMappedBusControlDynamic) {
    load({kWriter});
    ok("/synth_new", {s("writer"), i(1000), i(1), i(0), s("out"), i(2)});
    EXPECT_EQ(dump(0), "group 0 (manual)\n  1000 writer  reads -  writes 2\n");
    ok("/node_map", {i(1000), s("out"), i(0)});
    // The written bus still comes from the control's own value, 2. The map adds the dynamic mark,
    // since the bus can now change without a message.
    EXPECT_EQ(dump(0), "group 0 (manual)\n  1000 writer  reads -  writes 2  dynamic\n");
}

TEST_F(Queries, DumpGraphErrors) {
    ok("/synth_new", {s("default"), i(1000), i(0), i(0)});
    EXPECT_EQ(dump_error(12), "group 12 not found");
    EXPECT_EQ(dump_error(1000), "node 1000 is not a group");
}

// ---- buffer_list ----

TEST_F(Queries, BufferListWithoutBuffersIsEmpty) {
    EXPECT_TRUE(t.buffer_list().empty());
}

TEST_F(Queries, BufferListSkipsEmptySlots) {
    // A buffer takes samples, channels, frames and rate: 128 samples are 2 channels of 64 frames.
    // The list gives slot, frames, channels and rate for each one.
    t.buffers()[0] = dsp::Buffer::make(std::vector<float>(128), 2, 64, 44100.0);
    t.buffers()[3] = dsp::Buffer::make(std::vector<float>(10), 1, 10, 48000.25);
    // A buffer with no frames still fills its slot, so it is listed with 0 frames; only slots that
    // hold no buffer are skipped.
    t.buffers()[7] = dsp::Buffer::make({}, 1, 0, 8000.0);
    EXPECT_EQ(t.buffer_list(), (Payload{i(0), i(64), i(2), f(44100.0f), i(3), i(10), i(1), f(48000.25f), i(7),
                                        i(0), i(1), f(8000.0f)}));
    t.buffers()[0].reset();
    EXPECT_EQ(t.buffer_list(), (Payload{i(3), i(10), i(1), f(48000.25f), i(7), i(0), i(1), f(8000.0f)}));
}

// ---- def_info ----

TEST_F(Queries, DefInfoWithNoNamesAnswersTheBuiltInDefault) {
    // An empty list of names asks for all definitions, and a new translator already has "default".
    // Each control is given as name, default value and rate.
    const std::vector<Payload> all = t.def_info({});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (Payload{s("default"), s("synth"), i(3), s("freq"), f(440.0f), s("kr"), s("amp"),
                               f(0.2f), s("kr"), s("gate"), f(1.0f), s("kr")}));
}

TEST_F(Queries, DefInfoSynthRatesAndUnnamedControls) {
    load({kTyped, kUnnamed});
    EXPECT_EQ(t.one_def_info("typed"), (Payload{s("typed"), s("synth"), i(3), s("a"), f(1.5f), s("kr"),
                                                s("t"), f(0.0f), s("tr"), s("i"), f(2.0f), s("ir")}));
    // Here a control without a name keeps its empty string, whereas synth_payload reports the
    // index instead.
    EXPECT_EQ(t.one_def_info("unnamed"), (Payload{s("unnamed"), s("synth"), i(2), s("freq"), f(100.0f),
                                                  s("kr"), s(""), f(7.0f), s("kr")}));
    // "wild" has not been loaded in this test. An unknown name is echoed with an empty kind and a
    // count of 0.
    EXPECT_EQ(t.one_def_info("wild"), (Payload{s("wild"), s(""), i(0)}));
}

TEST_F(Queries, DefInfoFaustListsParametersWithoutOutAndIn) {
    t.faust_defs().emplace("organ", faust_def("organ", {"freq", "gain"}, 1, 2));
    // A Faust parameter takes six values: label, default, rate, minimum, maximum and step. The out
    // and in controls that a running Faust synth reports are not part of its definition, so the
    // count is 2.
    EXPECT_EQ(t.one_def_info("organ"),
              (Payload{s("organ"), s("faust"), i(2), s("freq"), f(1.0f), s("kr"), f(-9.0f), f(11.0f), f(0.5f),
                       s("gain"), f(2.0f), s("kr"), f(-8.0f), f(12.0f), f(0.5f)}));
    t.faust_defs().emplace("empty", faust_def("empty", {}, 0, 2));
    EXPECT_EQ(t.one_def_info("empty"), (Payload{s("empty"), s("faust"), i(0)}));
}

TEST_F(Queries, DefInfoNamedAnswersInGivenOrderWithRepeats) {
    load({kWriter});
    // Each name gets its own answer at the same position, so unknown, repeated and empty names are
    // neither dropped nor merged.
    const std::vector<std::string> names{"writer", "nope", "default", "writer", ""};
    const std::vector<Payload> got = t.def_info(names);
    const Payload writer{s("writer"), s("synth"), i(1), s("out"), f(0.0f), s("kr")};
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], writer);
    EXPECT_EQ(got[1], (Payload{s("nope"), s(""), i(0)}));
    EXPECT_EQ(got[2].at(0), s("default"));
    EXPECT_EQ(got[3], writer);
    EXPECT_EQ(got[4], (Payload{s(""), s(""), i(0)}));
}

TEST_F(Queries, DefInfoAllIsSortedByBytesAndListsSharedNamesTwice) {
    load({kWriter, kReader});
    t.faust_defs().emplace("alpha", faust_def("alpha", {"g"}, 0, 1));
    t.faust_defs().emplace("Zed", faust_def("Zed", {}, 0, 1));
    t.faust_defs().emplace("\xc3\xa9t\xc3\xa9", faust_def("\xc3\xa9t\xc3\xa9", {}, 0, 1));
    // The same name in both tables: the synth table answers both times.
    t.faust_defs().emplace("writer", faust_def("writer", {"x"}, 0, 1));

    const std::vector<Payload> all = t.def_info({});
    std::vector<Value> order;
    for (const Payload& p : all) order.push_back(p.at(0));
    // Byte order puts the capital Z (0x5a) before all lower-case letters, and the UTF-8 lead byte
    // 0xc3 after them. Comparing the bytes as signed values would move that last name to the
    // front.
    EXPECT_EQ(order, (std::vector<Value>{s("Zed"), s("alpha"), s("default"), s("reader"), s("writer"),
                                         s("writer"), s("\xc3\xa9t\xc3\xa9")}));
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0], (Payload{s("Zed"), s("faust"), i(0)}));
    EXPECT_EQ(all[1].at(1), s("faust"));
    // Both entries show the synth's control "out" and not the Faust parameter "x".
    EXPECT_EQ(all[4], (Payload{s("writer"), s("synth"), i(1), s("out"), f(0.0f), s("kr")}));
    EXPECT_EQ(all[5], all[4]);
}

TEST_F(Queries, DefInfoFollowsDefinitionCommands) {
    load({kWriter});
    EXPECT_EQ(t.def_info({}).size(), 2u);
    // One call can free several definitions, and the built-in "default" can be removed like the
    // others. After that its name is answered as unknown.
    ASSERT_TRUE(t.d_free(std::vector<Value>{s("writer"), s("default")}).ok());
    EXPECT_TRUE(t.def_info({}).empty());
    EXPECT_EQ(t.one_def_info("default"), (Payload{s("default"), s(""), i(0)}));
}

// A synth keeps its definition after the definition is removed: its controls
// are still named.
TEST_F(Queries, RunningSynthKeepsControlNamesAfterDefinitionIsFreed) {
    load({kWriter});
    ok("/synth_new", {s("writer"), i(1000), i(1), i(0), s("out"), i(3)});
    ASSERT_TRUE(t.d_free(std::vector<Value>{s("writer")}).ok());
    Payload p;
    t.synth_payload(1000, false, p);
    // The control is still called "out"; a synth with no definition at all would report index 0
    // here.
    EXPECT_EQ(p, (Payload{i(1), s("out"), f(3.0f)}));
}

}  // namespace

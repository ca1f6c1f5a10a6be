// Node, group and synth commands of the translator.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "src/node/ugen_synth.hpp"
#include "tests/osc/translate/helpers.hpp"

namespace {

using namespace tarnweave;
using namespace translate::test_support;
namespace cmd = engine::cmd;

// Uses no buses at all.
constexpr const char* kPlain = R"({"name": "plain",
    "controls": [{"name": "freq", "default": 100}, {"name": "amp", "default": 0.5}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})";

// gtest builds a new fixture object for each test, so the ids, names and definitions one test
// leaves behind never reach the next. That is why tests can reuse ids such as 1001 and expect
// exact automatic ids.
class Nodes : public TranslatorFixture {
  protected:
    Nodes() : TranslatorFixture({kWriter, kReader, kPlain}) {}

    // Reads the mirror's copy of the control values, not those of the engine node. Neither lookup
    // is checked, so the id must be a synth that is in the mirror at that moment. The reference
    // points into the mirror: compare it at once and do not hold it across a message that may free
    // the synth.
    const std::vector<float>& controls(std::int32_t synth) {
        return t.mirror().get(synth)->body.synth()->controls;
    }
};

// ---- /synth_new ----

TEST_F(Nodes, SynthNewWithAutomaticId) {
    // An id of -1 asks the translator to pick one. The command carries the chosen id, and the
    // mirror entry and definition must be filed under the same number, or later messages to that
    // id would miss the synth.
    auto out = ok("/synth_new", {s("default"), i(-1), i(0), i(0)});
    ASSERT_EQ(out.size(), 1u);
    const auto& add = as<cmd::AddSynth>(out[0]);
    // The expected value follows from the fixture's limit: with max_nodes at 100, 1000 + 4 * 100 =
    // 1400. Changing that limit in the fixture changes this number and the 1401 below.
    EXPECT_EQ(add.id, 1400);  // 1000 + 4 * max_nodes
    EXPECT_EQ(add.add_action, 0);
    EXPECT_EQ(add.target, 0);
    ASSERT_NE(add.node, nullptr);
    // "default" writes buses 0 and 1.
    EXPECT_EQ(add.usage.writes, node::BusUsage::bit(0) | node::BusUsage::bit(1));
    EXPECT_EQ(add.usage.reads, 0u);
    const auto* m = t.mirror().get(1400);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->parent, 0);
    EXPECT_EQ(m->body.synth()->def_name, "default");
    EXPECT_EQ(m->body.synth()->usage, add.usage);
    ASSERT_NE(t.node_def(1400), nullptr);
    EXPECT_EQ(t.node_def(1400)->name(), "default");

    // The first synth still holds 1400, so the next automatic id is one higher.
    auto second = ok("/synth_new", {s("default"), i(-1), i(1), i(0)});
    EXPECT_EQ(as<cmd::AddSynth>(second[0]).id, 1401);
}

// Only pairs with a known control and a number value count. Traced: freq becomes 220 from an int,
// "nope" is skipped, index 1 (amp) takes the double 0.125, gate is given a string and keeps its
// default of 1, and the last "amp" has no value.
TEST_F(Nodes, SynthNewInitialControls) {
    auto out = ok("/synth_new", {s("default"), i(1001), i(1), i(0), s("freq"), i(220), s("nope"), f(1.0f),
                                 i(1), d(0.125), s("gate"), s("x"), s("amp")});
    ASSERT_EQ(out.size(), 1u);
    // The node inside the command is already built, so its controls can be read before any engine
    // runs. The pointer stays owned by the command in out, so it is valid only while out lives.
    auto* synth = dynamic_cast<node::UGenSynth*>(as<cmd::AddSynth>(out[0]).node.get());
    ASSERT_NE(synth, nullptr);
    EXPECT_EQ(synth->control(0), 220.0f);
    EXPECT_EQ(synth->control(1), 0.125f);
    EXPECT_EQ(synth->control(2), 1.0f);
    // The mirror must hold the same values as the node, because later usage analysis reads the
    // mirror's side.
    EXPECT_EQ(controls(1001), (std::vector<float>{220.0f, 0.125f, 1.0f}));
}

// The definition has two controls, so index 7 has no slot. The synth is still made, and the
// mirror's list must not grow to make room for the value.
TEST_F(Nodes, SynthNewIndexPastControlsIsIgnored) {
    auto out = ok("/synth_new", {s("plain"), i(1001), i(0), i(0), i(7), f(3.0f)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(controls(1001), (std::vector<float>{100.0f, 0.5f}));
}

// Usage is worked out from the values given in the message, not from the definition's defaults: in
// = 4 gives a read of bus 4 and out = 9 a write of bus 9.
TEST_F(Nodes, SynthNewUsageFollowsInitialControls) {
    auto out = ok("/synth_new", {s("reader"), i(1001), i(0), i(0), s("in"), i(4), s("out"), i(9)});
    const auto& add = as<cmd::AddSynth>(out[0]);
    EXPECT_EQ(add.usage.reads, node::BusUsage::bit(4));
    EXPECT_EQ(add.usage.writes, node::BusUsage::bit(9));
    // These are the indexes of the controls that select a bus. Usage has to be worked out again
    // when one of them changes, as /node_set does in a later test.
    EXPECT_EQ(t.mirror().get(1001)->body.synth()->bus_controls, (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(Nodes, SynthNewErrors) {
    struct Case {
        std::vector<Value> args;
        std::string text;
    };
    // The cases also pin the order of the checks: the one with an unknown definition has a bad add
    // action too (9), yet the definition is what gets reported. A 64-bit int is refused where a
    // 32-bit one is expected, and among negative ids only -1 has a meaning.
    const Case cases[] = {
        {{}, "expected: name, id, addAction, targetID"},
        {{s("default"), i(1), i(0)}, "expected: name, id, addAction, targetID"},
        {{i(1), i(1), i(0), i(0)}, "expected: name, id, addAction, targetID"},
        {{s("default"), f(1.0f), i(0), i(0)}, "expected: name, id, addAction, targetID"},
        {{s("default"), i(1), Value{std::int64_t{0}}, i(0)}, "expected: name, id, addAction, targetID"},
        {{s("default"), i(1), i(0), s("0")}, "expected: name, id, addAction, targetID"},
        {{s("nope"), i(1001), i(9), i(0)}, "SynthDef not found: nope"},
        {{s("default"), i(1001), i(5), i(0)}, "add action must be 0-4"},
        {{s("default"), i(1001), i(-3), i(0)}, "add action must be 0-4"},
        {{s("default"), i(0), i(0), i(0)}, "node ID must be positive or -1"},
        {{s("default"), i(-2), i(0), i(0)}, "node ID must be positive or -1"},
    };
    for (const Case& c : cases) {
        auto out = fails("/synth_new", c.args, c.text);
        EXPECT_TRUE(out.empty());
    }
    // The one entry left is the root group, so a refused message must leave no node, no definition
    // and no reserved id behind.
    EXPECT_EQ(t.mirror().size(), 1u);
    EXPECT_TRUE(t.node_defs().empty());
    EXPECT_EQ(t.auto_ids().in_use(), 0u);
}

// A message can be well formed and still not fit the mirror. The translator then sends the
// command, leaves the verdict to the engine and reports no error, so a caller cannot take success
// to mean that the mirror has the node.
TEST_F(Nodes, SynthNewRefusedByMirrorStillSendsAndKeepsRunningDefinition) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    // Id taken: the engine decides; the mirror keeps its entry and the
    // running node keeps its definition.
    auto out = ok("/synth_new", {s("writer"), i(1001), i(0), i(0)});
    ASSERT_EQ(out.size(), 1u);
    // Had the entry or the definition been overwritten here, control names sent to 1001 would be
    // looked up in "writer" while "plain" is still running.
    EXPECT_EQ(t.mirror().get(1001)->body.synth()->def_name, "plain");
    EXPECT_EQ(t.node_def(1001)->name(), "plain");
    // A missing target: sent anyway, nothing in the mirror, no re-sort.
    auto lost = ok("/synth_new", {s("plain"), i(1002), i(0), i(55)});
    EXPECT_EQ(lost.size(), 1u);
    EXPECT_EQ(t.mirror().get(1002), nullptr);
    // With no live entry under 1002 there is no running definition to protect, so the new one is
    // recorded although the mirror refused the node.
    EXPECT_NE(t.node_def(1002), nullptr);
}

// Freeing removes the mirror entry, but a definition may outlast it. Unlike the taken id in the
// test above, a freed id must accept the new definition.
TEST_F(Nodes, SynthNewStaleDefinitionIsReplaced) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    ok("/node_free", {i(1001)});
    ok("/synth_new", {s("writer"), i(1001), i(0), i(0)});
    EXPECT_EQ(t.node_def(1001)->name(), "writer");
}

// Sorting commands follow the add in the same list, since a move may name the node that was just
// added. The order in the list is the order the engine needs.
TEST_F(Nodes, SynthNewIntoAutoSortedGroupReorders) {
    ok("/group_new", {i(1), i(0), i(0)});
    ok("/group_sortMode", {i(1), i(1)});
    ok("/synth_new", {s("reader"), i(1001), i(1), i(1), s("in"), i(3)});
    // The writer of bus 3 goes to the tail but must run before the reader.
    auto out = ok("/synth_new", {s("writer"), i(1002), i(1), i(1), s("out"), i(3)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<cmd::AddSynth>(out[0]).id, 1002);
    // The reader moves after the writer (position 1 is "after"), not the writer before the reader:
    // [1001, 1002] becomes [1002, 1001].
    expect_move(out[1], 1, 1001, 1002);
    EXPECT_EQ(children(1), (std::vector<std::int32_t>{1002, 1001}));

    // A second reader at the tail already fits: no move.
    auto fits = ok("/synth_new", {s("reader"), i(1003), i(1), i(1), s("in"), i(3)});
    EXPECT_EQ(fits.size(), 1u);
    EXPECT_EQ(children(1), (std::vector<std::int32_t>{1002, 1001, 1003}));
}

// ---- /group_new ----

TEST_F(Nodes, GroupNewWithAndWithoutNames) {
    // After each triple a string is taken as that group's name, while an int starts the next
    // triple. Here "drums" belongs to group 1, and group 2 starts right after it without a name.
    auto out = ok("/group_new", {i(1), i(0), i(0), s("drums"), i(2), i(1), i(0)});
    ASSERT_EQ(out.size(), 2u);
    const auto& g1 = as<cmd::AddGroup>(out[0]);
    EXPECT_EQ(g1.id, 1);
    EXPECT_EQ(g1.add_action, 0);
    // The child list is reserved before the group is handed over, so the first 16 children can be
    // added without the vector allocating again.
    EXPECT_EQ(g1.group.children.capacity(), 16u);
    EXPECT_EQ(as<cmd::AddGroup>(out[1]).id, 2);
    EXPECT_EQ(as<cmd::AddGroup>(out[1]).add_action, 1);
    EXPECT_EQ(t.mirror().get(1)->body.group()->name, std::optional<std::string>("drums"));
    EXPECT_FALSE(t.mirror().get(2)->body.group()->name.has_value());
    EXPECT_EQ(children(0), (std::vector<std::int32_t>{1, 2}));
    EXPECT_TRUE(ok("/group_new", {}).empty());
}

TEST_F(Nodes, GroupNewStopsAtTheFirstBadGroup) {
    auto out =
        fails("/group_new", {i(1), i(0), i(0), i(2)}, "expected int (id, addAction, targetID) triples");
    // Groups are handled one by one, with no look ahead: group 1 is complete and stays, in the
    // command list and in the mirror, although the message fails at the short triple for group 2.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_NE(t.mirror().get(1), nullptr);

    struct Case {
        std::vector<Value> args;
        std::string text;
    };
    // The last case depends on the ones before it. If a refused name had still created group 3, id
    // 3 would now be taken, the existing group would not be renamed to "x", and the clash with
    // group 4 would not show. So the checks must come before the group is made.
    const Case cases[] = {
        {{i(3), f(0.0f), i(0)}, "expected int (id, addAction, targetID) triples"},
        {{s("x")}, "expected int (id, addAction, targetID) triples"},
        {{i(3), i(5), i(0)}, "add action must be 0-4"},
        {{i(0), i(0), i(0)}, "group ID must be positive"},
        {{i(-4), i(0), i(0)}, "group ID must be positive"},
        {{i(3), i(0), i(0), s("a/b")}, "a group name cannot contain '/'"},
        {{i(3), i(0), i(0), s("007")}, "a group name cannot be all digits"},
        {{i(3), i(0), i(0), s("")}, "a group name cannot be empty"},
        {{i(3), i(0), i(0), s("x"), i(4), i(0), i(0), s("x")}, "name 'x' is already taken in that group"},
    };
    for (const Case& c : cases) fails("/group_new", c.args, c.text);
    // Group 3 of the last case was made before group 4 failed.
    EXPECT_NE(t.mirror().get(3), nullptr);
    EXPECT_EQ(t.mirror().get(4), nullptr);
}

// The new name belongs to a group that will not exist. Applying it by id alone would rename the
// group already running under 5.
TEST_F(Nodes, GroupNewWithTakenIdDoesNotRenameTheExistingNode) {
    ok("/group_new", {i(5), i(0), i(0), s("keep")});
    auto out = ok("/group_new", {i(5), i(0), i(0), s("other")});
    EXPECT_EQ(out.size(), 1u);  // the engine refuses it
    EXPECT_EQ(t.mirror().get(5)->body.group()->name, std::optional<std::string>("keep"));
}

// ---- Removal ----

TEST_F(Nodes, FreeCommands) {
    // The tree under test is root: [1: [1001, 2: [1002]], 1003]. Group 2 is nested so that freeing
    // only synths can be told apart from freeing all children.
    ok("/group_new", {i(1), i(0), i(0), i(2), i(0), i(1)});
    ok("/synth_new", {s("plain"), i(1001), i(0), i(1)});
    ok("/synth_new", {s("plain"), i(1002), i(0), i(2)});
    ok("/synth_new", {s("plain"), i(1003), i(1), i(0)});

    auto deep = ok("/group_deepFree", {i(1)});
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(as<cmd::DeepFree>(deep[0]).id, 1);
    // A deep free removes the synths at every depth and keeps the groups: 1001 and 1002 go, while
    // group 2 stays, now empty.
    EXPECT_EQ(children(1), (std::vector<std::int32_t>{2}));
    EXPECT_TRUE(children(2).empty());

    // This one removes the children themselves, so group 2 disappears from the mirror and group 1
    // stays. Id 77 has no mirror entry, but its command is sent all the same.
    auto all = ok("/group_freeAll", {i(1), i(77)});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(as<cmd::FreeAll>(all[1]).id, 77);
    EXPECT_EQ(t.mirror().get(2), nullptr);

    // The float stops the message: 1003 and 99 were already handled, and group 1, named after the
    // float, is still in the mirror at the end.
    auto freed = fails("/node_free", {i(1003), i(99), f(1.0f), i(1)}, "expected int node IDs");
    ASSERT_EQ(freed.size(), 2u);  // unknown ids are sent too
    EXPECT_EQ(as<cmd::Free>(freed[0]).id, 1003);
    EXPECT_EQ(as<cmd::Free>(freed[1]).id, 99);
    EXPECT_EQ(t.mirror().get(1003), nullptr);
    EXPECT_NE(t.mirror().get(1), nullptr);

    fails("/group_freeAll", {s("1")}, "expected int group IDs");
    fails("/group_deepFree", {i(1), d(2.0)}, "expected int group IDs");
    EXPECT_TRUE(ok("/node_free", {}).empty());
}

// ---- /node_run ----

TEST_F(Nodes, NodeRun) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    // Each flag is reduced to 0 or 1, so 5 arrives as 1. The root group, id 0, is a valid target
    // too.
    auto out = ok("/node_run", {i(1001), i(0), i(0), i(5)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<cmd::Run>(out[0]).run, 0);
    EXPECT_EQ(as<cmd::Run>(out[0]).id, 1001);
    EXPECT_EQ(as<cmd::Run>(out[1]).run, 1);
    EXPECT_EQ(as<cmd::Run>(out[1]).id, 0);

    fails("/node_run", {i(1001)}, "expected int (nodeID, flag) pairs");
    fails("/node_run", {i(1001), f(1.0f)}, "expected int (nodeID, flag) pairs");
    // Unlike /node_free, an id missing from the mirror is an error here. The pair before it keeps
    // its command.
    auto partial = fails("/node_run", {i(1001), i(1), i(77), i(1)}, "node 77 not found");
    EXPECT_EQ(partial.size(), 1u);
    EXPECT_TRUE(ok("/node_run", {}).empty());
}

// ---- Moving and ordering ----

TEST_F(Nodes, BeforeAndAfter) {
    ok("/synth_new", {s("plain"), i(1001), i(1), i(0)});
    ok("/synth_new", {s("plain"), i(1002), i(1), i(0)});
    ok("/synth_new", {s("plain"), i(1003), i(1), i(0)});
    auto out = ok("/node_before", {i(1003), i(1001)});
    ASSERT_EQ(out.size(), 1u);
    expect_move(out[0], 0, 1003, 1001);
    EXPECT_EQ(children(0), (std::vector<std::int32_t>{1003, 1001, 1002}));
    // Pairs apply in order, each to the result of the one before. From [1003, 1001, 1002], moving
    // 1003 after 1002 gives [1001, 1002, 1003], and then 1001 after 1003 gives [1002, 1003, 1001].
    out = ok("/node_after", {i(1003), i(1002), i(1001), i(1003)});
    ASSERT_EQ(out.size(), 2u);
    expect_move(out[0], 1, 1003, 1002);
    expect_move(out[1], 1, 1001, 1003);
    EXPECT_EQ(children(0), (std::vector<std::int32_t>{1002, 1003, 1001}));

    fails("/node_before", {i(1001)}, "expected int (nodeID, targetID) pairs");
    fails("/node_after", {i(1001), s("x")}, "expected int (nodeID, targetID) pairs");
    EXPECT_TRUE(ok("/node_before", {}).empty());
}

// A move is refused if either end touches a sorted group: the parent of the moved node, the parent
// of the target, or the destination group itself. Otherwise the next sort could undo what the
// client asked for. The text names the node or the group that caused the refusal.
TEST_F(Nodes, ManualMovesRefusedInAutoSortedGroups) {
    ok("/group_new", {i(1), i(0), i(0), i(2), i(1), i(0)});
    ok("/synth_new", {s("plain"), i(1001), i(0), i(1)});
    ok("/synth_new", {s("plain"), i(1002), i(0), i(2)});
    ok("/group_sortMode", {i(1), i(1)});

    fails("/node_after", {i(1001), i(1002)},
          "node 1001 is in an auto-sorted group (/group_sortMode): manual moves are disabled there");
    fails("/node_before", {i(1002), i(1001)},
          "node 1001 is in an auto-sorted group (/group_sortMode): manual moves are disabled there");
    fails("/group_head", {i(1), i(1002)},
          "group 1 is auto-sorted (/group_sortMode): manual moves are disabled there");
    // Before or after a node of the sorted group lands in that group too.
    fails("/node_order", {i(3), i(1001), i(1002)},
          "group 1 is auto-sorted (/group_sortMode): manual moves are disabled there");
    // Moving the sorted group itself is allowed: its parent is not sorted.
    auto out = ok("/node_after", {i(1), i(2)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(children(0), (std::vector<std::int32_t>{2, 1}));
}

TEST_F(Nodes, HeadAndTail) {
    ok("/group_new", {i(5), i(0), i(0)});
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    ok("/synth_new", {s("plain"), i(1002), i(0), i(0)});
    // These pairs put the group first and the node second, the reverse of /node_before and
    // /node_after, where the moved node comes first.
    auto out = ok("/group_tail", {i(5), i(1001), i(5), i(1002)});
    ASSERT_EQ(out.size(), 2u);
    expect_move(out[0], 3, 1001, 5);
    expect_move(out[1], 3, 1002, 5);
    EXPECT_EQ(children(5), (std::vector<std::int32_t>{1001, 1002}));
    out = ok("/group_head", {i(5), i(1002)});
    expect_move(out[0], 2, 1002, 5);
    EXPECT_EQ(children(5), (std::vector<std::int32_t>{1002, 1001}));

    // An empty message is an error here, while /node_before accepts one and does nothing.
    fails("/group_head", {}, "expected (groupID, nodeID) pairs");
    fails("/group_tail", {i(5)}, "expected (groupID, nodeID) pairs");
    fails("/group_tail", {i(5), f(1.0f)}, "expected int (groupID, nodeID) pairs");
}

TEST_F(Nodes, NodeOrder) {
    ok("/group_new", {i(5), i(0), i(0)});
    for (int id : {1001, 1002, 1003}) ok("/synth_new", {s("plain"), i(id), i(0), i(0)});
    // Only the first node is placed relative to the target. Each later one goes after the node
    // before it, which keeps the order of the list; sending every node to the head of the group
    // would reverse it.
    auto out = ok("/node_order", {i(1), i(5), i(1001), i(1002), i(1003)});
    ASSERT_EQ(out.size(), 3u);
    expect_move(out[0], 3, 1001, 5);
    expect_move(out[1], 1, 1002, 1001);
    expect_move(out[2], 1, 1003, 1002);
    EXPECT_EQ(children(5), (std::vector<std::int32_t>{1001, 1002, 1003}));

    // Add actions 0..3 become positions 2, 3, 0, 1.
    for (auto [action, position] : {std::pair{0, 2}, std::pair{1, 3}, std::pair{2, 0}, std::pair{3, 1}}) {
        // Messages count head, tail, before, after from 0, while Move counts before, after, head,
        // tail. Passing the number through unchanged would turn "head" into "before". The target
        // is a synth even for head and tail, so only the position is checked.
        auto one = ok("/node_order", {i(action), i(1002), i(1003)});
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(as<cmd::Move>(one[0]).move_action, position);
    }
    EXPECT_TRUE(ok("/node_order", {i(0), i(5)}).empty());

    fails("/node_order", {i(0)}, "expected: addAction, targetID, then node IDs");
    fails("/node_order", {i(0), f(5.0f), i(1001)}, "expected: addAction, targetID, then node IDs");
    // Add action 4, which /synth_new accepts, has no meaning for a move and is refused.
    fails("/node_order", {i(4), i(5), i(1001)},
          "addAction must be 0 (head), 1 (tail), 2 (before) or 3 (after)");
    fails("/node_order", {i(-1), i(5), i(1001)},
          "addAction must be 0 (head), 1 (tail), 2 (before) or 3 (after)");
    auto partial = fails("/node_order", {i(0), i(5), i(1001), s("x")}, "expected int node IDs");
    EXPECT_EQ(partial.size(), 1u);
}

// ---- Group names and flags ----

TEST_F(Nodes, GroupName) {
    ok("/group_new", {i(1), i(0), i(0), i(2), i(0), i(0)});
    // Names live only in the mirror, so a rename sends nothing to the engine.
    EXPECT_TRUE(ok("/group_name", {i(1), s("fx"), i(2), s("drums")}).empty());
    EXPECT_EQ(t.mirror().get(1)->body.group()->name, std::optional<std::string>("fx"));
    // An empty string clears the name here, whereas /group_new refuses it as a name.
    ok("/group_name", {i(1), s("")});
    EXPECT_FALSE(t.mirror().get(1)->body.group()->name.has_value());

    fails("/group_name", {}, "expected (groupID, name) pairs");
    fails("/group_name", {i(1)}, "expected (groupID, name) pairs");
    fails("/group_name", {i(1), i(2)}, "expected (int groupID, string name) pairs");
    fails("/group_name", {s("1"), s("a")}, "expected (int groupID, string name) pairs");
    fails("/group_name", {i(9), s("a")}, "group 9 not found");
    fails("/group_name", {i(1), s("drums")}, "name 'drums' is already taken in that group");
}

TEST_F(Nodes, GroupSortModeAndParallel) {
    ok("/group_new", {i(1), i(0), i(0)});
    ok("/synth_new", {s("reader"), i(1001), i(1), i(1), s("in"), i(3)});
    ok("/synth_new", {s("writer"), i(1002), i(1), i(1), s("out"), i(3)});
    // Switching sorting on re-sorts at once.
    auto out = ok("/group_sortMode", {i(1), i(1)});
    // The sort flag itself is mirror state and has no command of its own; the single command is
    // the move it causes. Switching it off below therefore sends nothing, and the children stay
    // where the sort put them.
    ASSERT_EQ(out.size(), 1u);
    expect_move(out[0], 1, 1001, 1002);
    EXPECT_TRUE(t.mirror().get(1)->body.group()->auto_sort);
    EXPECT_TRUE(ok("/group_sortMode", {i(1), i(0)}).empty());
    EXPECT_FALSE(t.mirror().get(1)->body.group()->auto_sort);

    // Unlike sorting, this flag goes to the engine. Any value other than 0 becomes 1, and the root
    // group may be set as well.
    out = ok("/group_parallel", {i(1), i(3), i(0), i(0)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<cmd::SetParallel>(out[0]).parallel, 1);
    EXPECT_EQ(as<cmd::SetParallel>(out[0]).id, 1);
    EXPECT_EQ(as<cmd::SetParallel>(out[1]).parallel, 0);
    EXPECT_TRUE(t.mirror().get(1)->body.group()->parallel);

    for (const char* address : {"/group_sortMode", "/group_parallel"}) {
        fails(address, {}, "expected (groupID, mode) pairs");
        fails(address, {i(1), i(1), i(2)}, "expected (groupID, mode) pairs");
        fails(address, {i(1), f(1.0f)}, "expected int (groupID, mode) pairs");
        fails(address, {i(9), i(1)}, "group 9 not found");
        fails(address, {i(1001), i(1)}, "node 1001 is not a group");
    }
}

// ---- Controls ----

TEST_F(Nodes, NodeSetOnGroupReachesEverySynthThatHasTheControl) {
    ok("/group_new", {i(1), i(0), i(0), i(2), i(1), i(1)});
    ok("/synth_new", {s("default"), i(1001), i(0), i(1)});
    ok("/synth_new", {s("plain"), i(1002), i(1), i(2)});
    ok("/synth_new", {s("default"), i(1003), i(1), i(1)});
    // Commands are grouped by synth and, within a synth, follow the order of the pairs, so gate
    // (index 2) comes before freq (index 0). That makes 2 + 1 + 2 = 5 commands.
    auto out = ok("/node_set", {i(1), s("gate"), i(0), s("freq"), f(330.0f)});
    // Subtree order: 1001, group 2 (1002), 1003; "plain" has no gate.
    ASSERT_EQ(out.size(), 5u);
    const std::pair<std::int32_t, std::uint32_t> want[] = {
        {1001, 2}, {1001, 0}, {1002, 0}, {1003, 2}, {1003, 0}};
    for (std::size_t k = 0; k < out.size(); ++k) {
        const auto& sc = as<cmd::SetControl>(out[k]);
        EXPECT_EQ(sc.id, want[k].first) << k;
        EXPECT_EQ(sc.index, want[k].second) << k;
    }
    EXPECT_EQ(controls(1002), (std::vector<float>{330.0f, 0.5f}));
    EXPECT_EQ(controls(1003), (std::vector<float>{330.0f, 0.2f, 0.0f}));
}

TEST_F(Nodes, NodeSetSkipsUnusablePairs) {
    ok("/synth_new", {s("default"), i(1001), i(0), i(0)});
    EXPECT_TRUE(ok("/node_set", {i(1001), s("freq"), s("high")}).empty());
    // Each item is unusable for its own reason: an unknown name, a negative index, a float in
    // place of a control, and a control with no value. They are skipped without an error, unlike
    // in /node_fill and /node_setRange.
    EXPECT_TRUE(ok("/node_set", {i(1001), s("nope"), i(1), i(-1), i(1), f(0.5f), i(1), s("amp")}).empty());
    auto out = ok("/node_set", {i(1001), i(1), d(0.25)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(as<cmd::SetControl>(out[0]).value, 0.25f);

    fails("/node_set", {}, "expected: id, then control/value pairs");
    fails("/node_set", {f(1.0f), s("freq"), i(1)}, "expected: id, then control/value pairs");
    fails("/node_set", {i(4242), s("freq"), i(1)}, "node 4242 not found");
}

// A control named many times in one message (by index or by name) is
// written once, with its last value, in the order of its first pair; the
// undo log puts it back as it was before the message.
TEST_F(Nodes, NodeSetWritesEachControlOnceWithItsLastValue) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    const std::vector<osc::Value> args = {i(1001),      s("amp"), f(0.1f),  i(0),     f(200.0f), s("amp"), f(0.3f),
                                          s("freq"),    f(300.0f), i(70000), f(1.0f), i(70000),  f(2.0f),  s("nope"),
                                          f(9.0f)};
    auto out = ok("/node_set", args);
    // amp is named first and ends at 0.3; freq, set by index and then by name, ends at 300. Index
    // 70000 is past both controls yet still goes to the engine, once and with its last value,
    // while the mirror's list stays at two entries.
    const std::tuple<std::uint32_t, float> want[] = {{1, 0.3f}, {0, 300.0f}, {70000, 2.0f}};
    ASSERT_EQ(out.size(), std::size(want));
    for (std::size_t k = 0; k < out.size(); ++k) {
        const auto& sc = as<cmd::SetControl>(out[k]);
        EXPECT_EQ(sc.id, 1001) << k;
        EXPECT_EQ(sc.index, std::get<0>(want[k])) << k;
        EXPECT_EQ(sc.value, std::get<1>(want[k])) << k;
    }
    EXPECT_EQ(controls(1001), (std::vector<float>{300.0f, 0.3f}));

    engine::CmdList cmds;
    // The log must be opened before the message, as it can only put back what was recorded from
    // then on. Control 0 is written twice in this message, so undo has to return it to 300 and not
    // to the 1 in between.
    t.open_undo();
    ASSERT_TRUE(t.translate(osc::Message{"/node_set", {i(1001), i(0), f(1.0f), i(1), f(2.0f), i(0), f(3.0f)}}, cmds).ok());
    EXPECT_EQ(controls(1001), (std::vector<float>{3.0f, 2.0f}));
    t.undo();
    EXPECT_EQ(controls(1001), (std::vector<float>{300.0f, 0.3f}));
}

TEST_F(Nodes, NodeSetOnBusControlUpdatesUsage) {
    ok("/synth_new", {s("writer"), i(1001), i(0), i(0), s("out"), i(2)});
    // The control is sent before the usage, and both the command and the mirror must show bus 5
    // alone: the old write of bus 2 has to be gone, or sorting would see a conflict that no longer
    // exists.
    auto out = ok("/node_set", {i(1001), s("out"), i(5)});
    ASSERT_EQ(out.size(), 2u);
    as<cmd::SetControl>(out[0]);
    const auto& su = as<cmd::SetUsage>(out[1]);
    EXPECT_EQ(su.id, 1001);
    EXPECT_EQ(su.usage.writes, node::BusUsage::bit(5));
    EXPECT_EQ(t.mirror().get(1001)->body.synth()->usage.writes, node::BusUsage::bit(5));

    // A control that selects no bus needs no new usage.
    ok("/synth_new", {s("plain"), i(1002), i(0), i(0)});
    EXPECT_EQ(ok("/node_set", {i(1002), s("freq"), i(5)}).size(), 1u);
}

TEST_F(Nodes, NodeSetClearsAMapAndRecomputesUsage) {
    ok("/synth_new", {s("plain"), i(1001), i(0), i(0)});
    ok("/node_mapAudio", {i(1001), s("freq"), i(9)});
    EXPECT_EQ(t.mirror().get(1001)->body.synth()->usage.reads, node::BusUsage::bit(9));
    // freq selects no bus in this definition, so its value alone would not need new usage. The
    // audio map does: setting the control drops the map, and with it the read of bus 9.
    auto out = ok("/node_set", {i(1001), s("freq"), i(200)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<cmd::SetUsage>(out[1]).usage.reads, 0u);
    EXPECT_TRUE(t.mirror().get(1001)->body.synth()->maps.empty());
}

TEST_F(Nodes, NodeFill) {
    ok("/synth_new", {s("default"), i(1001), i(0), i(0)});
    auto out = ok("/node_fill", {i(1001), s("freq"), i(3), f(0.5f)});
    ASSERT_EQ(out.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(as<cmd::SetControl>(out[k]).index, k);
        EXPECT_EQ(as<cmd::SetControl>(out[k]).value, 0.5f);
    }
    EXPECT_EQ(controls(1001), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    // A count of 0 is valid and writes nothing, and an id with no triples is fine too. Only a
    // missing or non-int id makes the short form an error.
    EXPECT_TRUE(ok("/node_fill", {i(1001), i(1), i(0), f(2.0f)}).empty());
    EXPECT_TRUE(ok("/node_fill", {i(1001)}).empty());

    struct Case {
        std::vector<Value> args;
        std::string text;
    };
    // A control that cannot be resolved, including index -1, is an error here, where /node_set
    // skips it. An index past the last control is different again and is covered by the next test.
    const Case cases[] = {
        {{}, "expected: id, then (control, numControls, value) triples"},
        {{s("x"), i(0), i(1), f(1.0f)}, "expected: id, then (control, numControls, value) triples"},
        {{i(4242), i(0), i(1), f(1.0f)}, "node 4242 not found"},
        {{i(1001), i(0), i(1)}, "expected (control, numControls, value) triples"},
        {{i(1001), i(0), f(1.0f), f(1.0f)}, "expected (control, numControls, value) triples"},
        {{i(1001), i(0), i(-1), f(1.0f)}, "numControls must be >= 0"},
        {{i(1001), i(0), i(1), s("x")}, "expected number value"},
        {{i(1001), i(-1), i(1), f(1.0f)}, "unknown control"},
        {{i(1001), s("nope"), i(1), f(1.0f)}, "unknown control"},
        {{i(1001), f(0.0f), i(1), f(1.0f)}, "unknown control"},
    };
    for (const Case& c : cases) fails("/node_fill", c.args, c.text);
}

TEST_F(Nodes, CountsAreLimitedToExistingControls) {
    ok("/synth_new", {s("default"), i(1001), i(0), i(0)});
    // A huge count from a tiny message makes no more commands than controls.
    auto out = ok("/node_fill", {i(1001), i(1), i(2'000'000'000), f(0.5f)});
    // The definition has three controls, so a fill from index 1 is cut to 3 - 1 = 2 commands
    // however large the count is.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<cmd::SetControl>(out[0]).index, 1u);
    EXPECT_EQ(as<cmd::SetControl>(out[1]).index, 2u);
    // Past the last control: no command and no error.
    EXPECT_TRUE(ok("/node_fill", {i(1001), i(500), i(3), f(0.5f)}).empty());
    // Start plus count is 4,294,967,294 here, more than a 32-bit int holds, so the limit must not
    // depend on adding the two as signed 32-bit numbers.
    EXPECT_TRUE(ok("/node_fill", {i(1001), i(2'147'483'647), i(2'147'483'647), f(0.5f)}).empty());
}

TEST_F(Nodes, NodeFillFailsAtTheFirstTargetWithoutTheControl) {
    ok("/group_new", {i(1), i(0), i(0)});
    ok("/synth_new", {s("default"), i(1001), i(1), i(1)});
    ok("/synth_new", {s("plain"), i(1002), i(1), i(1)});
    ok("/synth_new", {s("default"), i(1003), i(1), i(1)});
    // Targets are handled in subtree order and the control is looked up in each one's own
    // definition. 1001 has a gate, 1002 does not, so the message stops there and 1003 is not
    // reached. /node_set on a group would just pass over 1002.
    auto out = fails("/node_fill", {i(1), s("gate"), i(1), i(0)}, "unknown control");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(as<cmd::SetControl>(out[0]).id, 1001);
    // Mirror bookkeeping of the earlier target stays.
    EXPECT_EQ(controls(1001)[2], 0.0f);
    // An empty group has no target: nothing is checked per target.
    ok("/group_new", {i(2), i(0), i(0)});
    EXPECT_TRUE(ok("/node_fill", {i(2), s("nope"), i(1), f(1.0f)}).empty());
}

TEST_F(Nodes, NodeSetRange) {
    ok("/synth_new", {s("default"), i(1001), i(0), i(0)});
    // Each group is a control, a count and that many values, so the count decides where the next
    // group starts: amp takes two values and reaches gate, then control 0 takes one.
    auto out = ok("/node_setRange", {i(1001), s("amp"), i(2), f(0.5f), i(0), i(0), i(1), d(300.0)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(as<cmd::SetControl>(out[0]).index, 1u);
    EXPECT_EQ(as<cmd::SetControl>(out[1]).index, 2u);
    EXPECT_EQ(as<cmd::SetControl>(out[1]).value, 0.0f);
    EXPECT_EQ(as<cmd::SetControl>(out[2]).index, 0u);
    EXPECT_EQ(controls(1001), (std::vector<float>{300.0f, 0.5f, 0.0f}));
    EXPECT_TRUE(ok("/node_setRange", {i(1001), i(0), i(0)}).empty());

    struct Case {
        std::vector<Value> args;
        std::string text;
    };
    const Case cases[] = {
        {{}, "expected: id, then (control, numControls, values...) groups"},
        {{d(1.0)}, "expected: id, then (control, numControls, values...) groups"},
        {{i(4242), i(0), i(1), f(1.0f)}, "node 4242 not found"},
        {{i(1001), i(0), i(3), i(1), i(2)}, "fewer values than numControls"},
        {{i(1001), s("freq")}, "expected (control, numControls, values...) groups"},
        {{i(1001), i(0), f(1.0f), f(1.0f)}, "expected (control, numControls, values...) groups"},
        {{i(1001), i(0), i(-2)}, "numControls must be >= 0"},
        {{i(1001), s("nope"), i(1), f(1.0f)}, "unknown control"},
        {{i(1001), i(-1), i(1), f(1.0f)}, "unknown control"},
        {{i(1001), i(0), i(2), f(1.0f), s("x")}, "expected number values"},
    };
    // The list must be empty even for the last case, whose first value is good: a group is checked
    // whole before any of its commands is appended.
    for (const Case& c : cases) {
        auto partial = fails("/node_setRange", c.args, c.text);
        EXPECT_TRUE(partial.empty()) << c.text;
    }
    // Groups before the failing one stay appended.
    auto partial = fails("/node_setRange", {i(1001), i(0), i(1), f(1.0f), i(0), i(2), f(1.0f)},
                         "fewer values than numControls");
    EXPECT_EQ(partial.size(), 1u);
}

// ---- /node_ugenCmd ----

TEST_F(Nodes, UGenCommand) {
    ok("/synth_new", {s("default"), i(1001), i(0), i(0)});
    auto out = ok("/node_ugenCmd", {i(1001), i(5), s("a"), f(1.5f), i(2), d(-3.0)});
    ASSERT_EQ(out.size(), 1u);
    const auto& u = as<cmd::UGenCmd>(out[0]);
    EXPECT_EQ(u.id, 1001);
    // The synth has 6 units, so 5 is the last valid index and 6, in the cases below, is the first
    // one refused.
    EXPECT_EQ(u.ugen, 5u);
    EXPECT_EQ(u.args.key, 0xE40C292Cu);  // FNV-1a 32 of "a"
    EXPECT_EQ(u.args.count, 3);
    // The command holds a fixed array of eight floats. Ints and doubles are converted, count tells
    // how many are in use, and the unused slots must be zero.
    const float want[8] = {1.5f, 2.0f, -3.0f, 0, 0, 0, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(u.args.values[k], want[k]) << k;

    auto empty_word = ok("/node_ugenCmd", {i(1001), i(0), s("")});
    EXPECT_EQ(as<cmd::UGenCmd>(empty_word[0]).args.key, 0x811C9DC5u);
    EXPECT_EQ(as<cmd::UGenCmd>(empty_word[0]).args.count, 0);
    // Eight arguments fill the array exactly; the ninth in the cases below must give an error
    // instead of writing past its end.
    auto eight = ok("/node_ugenCmd", {i(1001), i(0), s("w"), i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8)});
    EXPECT_EQ(as<cmd::UGenCmd>(eight[0]).args.count, 8);
    EXPECT_EQ(as<cmd::UGenCmd>(eight[0]).args.values[7], 8.0f);

    struct Case {
        std::vector<Value> args;
        std::string text;
    };
    const Case cases[] = {
        {{i(1001), i(0)}, "expected: nodeID, ugenIndex, commandName, args..."},
        {{i(1001), i(0), i(0)}, "expected: nodeID, ugenIndex, commandName, args..."},
        {{s("1001"), i(0), s("w")}, "expected: nodeID, ugenIndex, commandName, args..."},
        {{i(1001), f(0.0f), s("w")}, "expected: nodeID, ugenIndex, commandName, args..."},
        {{i(77), i(0), s("w")}, "synth 77 not found"},
        {{i(1001), i(-1), s("w")}, "ugenIndex must be >= 0"},
        {{i(1001), i(6), s("w")}, "ugenIndex 6 out of range (synth has 6)"},
        {{i(1001), i(0), s("w"), i(1), i(2), i(3), i(4), i(5), i(6), i(7), i(8), i(9)},
         "at most 8 command args"},
        {{i(1001), i(0), s("w"), i(1), s("x")}, "expected number command args"},
    };
    for (const Case& c : cases) fails("/node_ugenCmd", c.args, c.text);
}

}  // namespace

// Node, group and synth inspection over a real UDP socket: "/synth_get",
// "/synth_getRange", "/node_trace", "/group_query", "/group_queryTree",
// "/group_dumpGraph" and "/synth_forgetId", their payloads and error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/stderr_capture.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using osc::Value;

// One row of a test table: the request and the one message it must bring back. A failing request
// is a row like the others, with "/fail" as its reply and the failing command plus the error text,
// built by fail_args, as its payload, so good and bad requests run through the same loop.
struct Case {
    const char* address;
    Values args;
    // The single reply expected: its address and arguments.
    const char* reply;
    Values payload;
};

// The tree every test starts from:
//   group 0
//     synth 1000 "default" (freq 440, amp 0.2, gate 1)
//     group 2000 "drums"
//       group 2001 "kick" (empty)
//       synth 1001 "default" (freq 110)
class Inspect : public ::testing::Test {
  protected:
    // Groups are made before the nodes that go into them, since each command names its target by
    // id. The number after the new id picks the place: 2000 goes in with 1 and lands behind 1000,
    // and 1001 goes in with 1 and lands behind 2001. The child orders [1000, 2000] and [2001,
    // 1001] expected further down rest on this. Synth 1001 is given freq alone, so its amp 0.2 and
    // gate 1 are the definition's defaults.
    void SetUp() override {
        client.send(msg("/synth_new", "default", 1000, 0, 0));
        client.send(msg("/group_new", 2000, 1, 0, "drums"));
        client.send(msg("/group_new", 2001, 0, 2000, "kick"));
        client.send(msg("/synth_new", "default", 1001, 1, 2000, "freq", 110.0f));
        // Creating nodes is silent when it works, so anything that came back, a "/fail" for
        // instance, means the tree is not as drawn above. A fatal failure in SetUp makes gtest
        // skip the test body.
        ASSERT_TRUE(client.sync().empty());
    }

    // Sends one request and returns all that has arrived once the server has caught up. Messages
    // sent earlier without a sync are covered too: if one of them was answered, its reply is
    // counted here. The tests use this to show that such commands stay silent.
    std::vector<osc::Message> exchange(const osc::Message& m) {
        client.send(m);
        return client.sync();
    }

    // Each case must be answered by exactly its one reply.
    void run_cases(const std::vector<Case>& cases) {
        // Rows run in order against the same server, so a row that changed the tree would be seen
        // by those after it. The ASSERT returns from this function only: the remaining rows are
        // skipped, but the calling test goes on with whatever follows run_cases.
        for (const Case& c : cases) {
            const std::string label = std::string(c.address) + " " + debug_args(c.args);
            auto r = exchange(with_args(c.address, c.args));
            ASSERT_EQ(r.size(), 1u) << label;
            EXPECT_EQ(r[0].address, c.reply) << label;
            EXPECT_EQ(r[0].args, c.payload) << label << " got " << debug_args(r[0].args);
        }
    }

    // Must stay declared above client, which is a reference into it: members are initialized in
    // declaration order. gtest builds a new fixture for each test, so every test gets its own
    // server and tree.
    ServerHarness h;
    UdpClient& client = h.client;
};

// ---- "/synth_get" and "/synth_getRange" ---------------------------------------

TEST_F(Inspect, SynthGetAnswersIndexValuePairsFromTheMirror) {
    // The controls of "default" are freq 0, amp 1 and gate 2. Pairs come back in the order asked,
    // not in index order: asking for 2, "amp", 0 gives 2, 1, 0. A control named twice is answered
    // twice, and an id alone is answered by the id alone.
    const std::vector<Case> cases = {
        {"/synth_get", {I(1000)}, "/node_set", {I(1000)}},
        // A name answers its index, not the name.
        {"/synth_get", {I(1000), S("freq")}, "/node_set", {I(1000), I(0), F(440.0f)}},
        {"/synth_get",
         {I(1000), I(2), S("amp"), I(0)},
         "/node_set",
         {I(1000), I(2), F(1.0f), I(1), F(0.2f), I(0), F(440.0f)}},
        // The value the synth was created with.
        {"/synth_get",
         {I(1001), S("freq"), S("freq")},
         "/node_set",
         {I(1001), I(0), F(110.0f), I(0), F(110.0f)}},
    };
    run_cases(cases);

    // A value set through a command shows at once.
    client.send(msg("/node_set", 1000, "amp", 0.5f, "gate", 0));
    // No sync in between: the set was sent first and has to be visible to the very next request.
    // That exactly one message comes back also shows that "/node_set" itself answered nothing.
    auto r = exchange(msg("/synth_get", 1000, "amp", "gate"));
    ASSERT_EQ(r.size(), 1u);
    // The gate was set with the integer 0 but reads back as the float 0.0, as control values are
    // reported as floats whatever type set them.
    EXPECT_EQ(r[0].args, (Values{I(1000), I(1), F(0.5f), I(2), F(0.0f)}));
}

TEST_F(Inspect, SynthGetRangeAnswersStartCountAndValues) {
    // After the id, the request is read as pairs of start and count, and each pair is answered by
    // start index, count and that many values. So "freq", 3 becomes 0, 3, 440.0, 0.2, 1.0. A start
    // given by name comes back as its index, and a second pair may go back to lower indices.
    const std::vector<Case> cases = {
        {"/synth_getRange", {I(1000)}, "/node_set", {I(1000)}},
        {"/synth_getRange",
         {I(1000), S("freq"), I(3)},
         "/node_set",
         {I(1000), I(0), I(3), F(440.0f), F(0.2f), F(1.0f)}},
        // A count of 0: start and 0, no values.
        {"/synth_getRange", {I(1000), I(1), I(0)}, "/node_set", {I(1000), I(1), I(0)}},
        {"/synth_getRange",
         {I(1001), S("gate"), I(1), I(0), I(2)},
         "/node_set",
         {I(1001), I(2), I(1), F(1.0f), I(0), I(2), F(110.0f), F(0.2f)}},
        // The start index may be the end when nothing is read.
        {"/synth_getRange", {I(1000), I(3), I(0)}, "/node_set", {I(1000), I(3), I(0)}},
    };
    run_cases(cases);
}

TEST_F(Inspect, SynthGetFailuresSendOnlyTheFail) {
    // Argument numbers in the texts count from 1 with the synth id as argument 1, so a missing
    // count after id and start is argument 3. An index counts as unknown when negative, but as out
    // of range when past the end. For ranges, start 1 with count 3 would touch 1, 2 and 3, and 3
    // is the one named. The largest 32-bit count from 0 also stops at 3, while start 5 fails at 5
    // itself.
    const std::vector<Case> cases = {
        {"/synth_get",
         {},
         "/fail",
         fail_args("/synth_get", "expected an integer as argument 1, message ended")},
        {"/synth_get",
         {S("x")},
         "/fail",
         fail_args("/synth_get", "expected an integer as argument 1, got a string")},
        {"/synth_get", {I(999)}, "/fail", fail_args("/synth_get", "synth 999 not found")},
        // Groups have no node definition.
        {"/synth_get", {I(0)}, "/fail", fail_args("/synth_get", "synth 0 not found")},
        {"/synth_get", {I(2000)}, "/fail", fail_args("/synth_get", "synth 2000 not found")},
        {"/synth_get",
         {I(1000), S("nope")},
         "/fail",
         fail_args("/synth_get", "unknown control String(\"nope\")")},
        {"/synth_get", {I(1000), I(-1)}, "/fail", fail_args("/synth_get", "unknown control Int(-1)")},
        {"/synth_get", {I(1000), F(1.5f)}, "/fail", fail_args("/synth_get", "unknown control Float(1.5)")},
        {"/synth_get",
         {I(1000), Value(2.0)},
         "/fail",
         fail_args("/synth_get", "unknown control Double(2.0)")},
        {"/synth_get",
         {I(1000), Value(true)},
         "/fail",
         fail_args("/synth_get", "unknown control Bool(true)")},
        {"/synth_get",
         {I(1000), Value(std::int64_t{1})},
         "/fail",
         fail_args("/synth_get", "unknown control Long(1)")},
        // A pair already collected is dropped with the rest of the reply.
        {"/synth_get",
         {I(1000), S("freq"), I(3)},
         "/fail",
         fail_args("/synth_get", "control index 3 out of range")},
        {"/synth_get", {I(1000), I(7)}, "/fail", fail_args("/synth_get", "control index 7 out of range")},
        // "/synth_getRange"
        {"/synth_getRange",
         {I(1000), S("freq")},
         "/fail",
         fail_args("/synth_getRange", "expected an integer as argument 3, message ended")},
        {"/synth_getRange",
         {I(1000), I(0), F(1.0f)},
         "/fail",
         fail_args("/synth_getRange", "expected an integer as argument 3, got a float")},
        {"/synth_getRange",
         {I(1000), I(0), I(-1)},
         "/fail",
         fail_args("/synth_getRange", "numControls must be >= 0")},
        {"/synth_getRange",
         {I(1000), S("bogus"), I(1)},
         "/fail",
         fail_args("/synth_getRange", "unknown control String(\"bogus\")")},
        // The first index past the end is named.
        {"/synth_getRange",
         {I(1000), I(1), I(3)},
         "/fail",
         fail_args("/synth_getRange", "control index 3 out of range")},
        {"/synth_getRange",
         {I(1000), I(0), I(2147483647)},
         "/fail",
         fail_args("/synth_getRange", "control index 3 out of range")},
        {"/synth_getRange",
         {I(1000), I(5), I(1)},
         "/fail",
         fail_args("/synth_getRange", "control index 5 out of range")},
        {"/synth_getRange", {I(4), I(0), I(1)}, "/fail", fail_args("/synth_getRange", "synth 4 not found")},
    };
    run_cases(cases);
}

TEST_F(Inspect, SynthGetOnAFreedSynthWhoseEndIsNotReportedYet) {
    // With the engine held, the free is translated (the mirror drops the
    // node) but the engine has not reported its end (the definition stays).
    h.pause_clock();
    client.send(msg("/node_free", 1000));
    // The request is still answered while the engine is held, which is what makes this in-between
    // state observable. The text differs from the "synth 999 not found" that an id never used
    // gets.
    auto r = exchange(msg("/synth_get", 1000));
    // Resumed before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the clock held.
    h.resume_clock();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args, fail_args("/synth_get", "node 1000 is not a synth"));
}

// ---- "/node_trace" -------------------------------------------------------------------

using tw_test::StderrCapture;

// The order of steps matters: the capture is opened before logging is switched on, and the
// captured text is taken after the last exchange has synced, so the lines of all three traces are
// in it. Assertions that could leave the test early come only after logging is reset.
TEST_F(Inspect, NodeTraceLogsOneInfoLinePerIdAndAnswersNothing) {
    logging::reset_for_tests();
    StderrCapture capture;
    logging::init(1);  // info for tarnweave::*

    client.send(msg("/node_set", 1000, "amp", 0.5f));
    // Id 5 does not exist, yet it brings no "/fail": an unknown id gets a log line of its own and
    // the command moves on to the next one. A trace without ids is silent as well.
    EXPECT_TRUE(exchange(msg("/node_trace", 1000, 0, 2001, 5, 2000)).empty());
    EXPECT_TRUE(exchange(msg("/node_trace")).empty());
    // The bad argument sits between two good ids. 1001 is traced before it is reached, the command
    // then fails at argument 2, and 1000 is never reached.
    auto r = exchange(msg("/node_trace", 1001, "x", 1000));
    const std::string text = capture.finish();
    logging::reset_for_tests();

    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args, fail_args("/node_trace", "expected an integer as argument 2, got a string"));
    // Each line is looked for as a substring, so whatever the logger puts in front does not
    // matter, and the order of the lines is not checked. The 0.5 for synth 1000 is the amp set
    // just before the trace, not its starting value 0.2.
    for (const char* line : {
             "/node_trace node 1000 synth \"default\" controls [440.0, 0.5, 1.0]",
             "/node_trace node 0 group children [1000, 2000]",
             "/node_trace node 2001 group children []",
             "/node_trace node 5 not found",
             "/node_trace node 2000 group children [2001, 1001]",
             "/node_trace node 1001 synth \"default\" controls [110.0, 0.2, 1.0]",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The failing argument ends the command: 1000 is traced once only.
    std::size_t count = 0;
    // The space after 1000 keeps longer ids that begin with the same digits from matching. Child
    // lists such as [1000, 2000] do not count either, as they lack the "node " before the id.
    for (std::size_t at = text.find("/node_trace node 1000 "); at != std::string::npos;
         at = text.find("/node_trace node 1000 ", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << text;
}

// ---- "/group_query" --------------------------------------------------------------------

TEST_F(Inspect, GroupQueryResolvesPathsOnePerReply) {
    // A path and the node id it must resolve to, with -1 for a path that leads nowhere.
    struct PathCase {
        const char* path;
        std::int32_t id;
    };
    // Each step of a path is a child's name or its id, the two can be mixed, and a leading slash
    // changes nothing. The last step may be a synth, as in "drums/1001", but a path cannot go on
    // through one: "1000/x" gives -1. The search does not descend by itself, so "kick", which sits
    // inside "drums", is not found from the root. A miss is an ordinary reply, not a "/fail".
    const std::vector<PathCase> paths = {
        {"drums", 2000},
        {"/drums", 2000},
        {"drums/kick", 2001},
        {"2000/2001", 2001},
        {"drums/2001", 2001},
        {"drums/1001", 1001},
        {"", 0},
        {"/", 0},
        {"kick", -1},
        {"drums/snare", -1},
        {"1000/x", -1},
        {"3000", -1},
    };
    // All the paths travel in one message, so this also checks that replies come in argument
    // order: reply i has to carry path i. The size is asserted before the loop indexes into the
    // replies.
    osc::Message all;
    all.address = "/group_query";
    for (const PathCase& p : paths) all.args.push_back(S(p.path));
    auto r = exchange(all);
    ASSERT_EQ(r.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(r[i].address, "/group_query.reply") << paths[i].path;
        EXPECT_EQ(r[i].args, (Values{S(paths[i].path), I(paths[i].id)})) << paths[i].path;
    }
    // No paths, no replies.
    EXPECT_TRUE(exchange(msg("/group_query")).empty());
}

TEST_F(Inspect, GroupQueryStopsAtTheFirstArgumentThatIsNotAString) {
    // Unlike "/synth_get", replies here are not held back until the whole message is read. The
    // first path is answered, argument 2 then fails, and "drums/kick" after it gets no reply
    // although it is valid.
    auto r = exchange(msg("/group_query", "drums", 5, "drums/kick"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "/group_query.reply");
    EXPECT_EQ(r[0].args, (Values{S("drums"), I(2000)}));
    EXPECT_EQ(r[1].address, "/fail");
    EXPECT_EQ(r[1].args, fail_args("/group_query", "expected a string as argument 2, got an integer"));
}

// ---- "/group_queryTree" -----------------------------------------------------------

TEST_F(Inspect, GroupQueryTreeClampsTheLevelAndWalksDepthFirst) {
    // The reply is one flat list: the level, then each node as id, child count and name. A synth
    // has -1 in place of the count and its definition's name. The count covers direct children
    // only and tells a reader where a group ends: 2000 has 2, so 2001 (with 0) and 1001 belong to
    // it.
    const Values level0 = {I(0), I(0),       I(2),    S(""), I(1000),   I(-1),   S("default"), I(2000),
                           I(2), S("drums"), I(2001), I(0),  S("kick"), I(1001), I(-1),        S("default")};
    // Level 1 keeps the same walk and adds to each synth the number of its controls, here 3, and
    // then that many name and value pairs. Groups gain nothing.
    const Values level1 = {I(1),       I(0),      I(2),     S(""),     I(1000),   I(-1),   S("default"), I(3),
                           S("freq"),  F(440.0f), S("amp"), F(0.2f),   S("gate"), F(1.0f), I(2000),      I(2),
                           S("drums"), I(2001),   I(0),     S("kick"), I(1001),   I(-1),   S("default"), I(3),
                           S("freq"),  F(110.0f), S("amp"), F(0.2f),   S("gate"), F(1.0f)};
    // Level 2 adds the maps (none) and the bus lists: "default" writes 0 and 1.
    const Values level2 = {
        I(2),      I(0),       I(2),     S(""),     I(1000),   I(-1),   S("default"), I(3),         S("freq"),
        F(440.0f), S("amp"),   F(0.2f),  S("gate"), F(1.0f),   I(0),    S("-"),       S("0,1"),     I(2000),
        I(2),      S("drums"), I(2001),  I(0),      S("kick"), I(1001), I(-1),        S("default"), I(3),
        S("freq"), F(110.0f),  S("amp"), F(0.2f),   S("gate"), F(1.0f), I(0),         S("-"),       S("0,1")};
    // Starting from 2000 gives that group's own entry and what lies below it. The root and the
    // sibling 1000 are left out.
    const Values drums0 = {I(0), I(2000),   I(2),    S("drums"), I(2001),
                           I(0), S("kick"), I(1001), I(-1),      S("default")};
    // Without arguments the walk starts at group 0 with level 0. The first value of the reply is
    // the level used, not the one asked for: -3 comes back as 0 and 7 as 2. An empty group looks
    // the same at level 2 as at level 0 apart from that first value.
    const std::vector<Case> cases = {
        {"/group_queryTree", {}, "/group_queryTree.reply", level0},
        {"/group_queryTree", {I(0)}, "/group_queryTree.reply", level0},
        {"/group_queryTree", {I(0), I(0)}, "/group_queryTree.reply", level0},
        {"/group_queryTree", {I(0), I(-3)}, "/group_queryTree.reply", level0},
        {"/group_queryTree", {I(0), I(1)}, "/group_queryTree.reply", level1},
        {"/group_queryTree", {I(0), I(2)}, "/group_queryTree.reply", level2},
        {"/group_queryTree", {I(0), I(7)}, "/group_queryTree.reply", level2},
        {"/group_queryTree", {I(2000)}, "/group_queryTree.reply", drums0},
        {"/group_queryTree", {I(2001), I(2)}, "/group_queryTree.reply", {I(2), I(2001), I(0), S("kick")}},
        // Failures.
        {"/group_queryTree", {I(999)}, "/fail", fail_args("/group_queryTree", "group 999 not found")},
        {"/group_queryTree", {I(1000)}, "/fail", fail_args("/group_queryTree", "node 1000 is not a group")},
        {"/group_queryTree",
         {S("drums")},
         "/fail",
         fail_args("/group_queryTree", "expected an integer as argument 1, got a string")},
        {"/group_queryTree",
         {I(0), F(1.0f)},
         "/fail",
         fail_args("/group_queryTree", "expected an integer as argument 2, got a float")},
    };
    run_cases(cases);
}

// ---- "/group_dumpGraph" ------------------------------------------------------------

TEST_F(Inspect, GroupDumpGraphAnswersTheGroupIdAndTheDumpText) {
    // Setting the mode to 1 is what makes 2001 show as "(auto)", while the other groups stay
    // "(manual)". Neither of these two commands is synced; a failure of either would turn up as an
    // extra message in the first case.
    client.send(msg("/group_sortMode", 2001, 1));
    client.send(msg("/group_new", 5, 1, 0));
    // The text has a header for the group and one line per direct child, without going deeper:
    // 2001 does not show in the dump of group 0. A child group's line sums up what is inside it,
    // so 2000 writes 0,1 because of synth 1001, while the empty 2001 and 5 show "-". An empty
    // group dumps as its header alone.
    const std::vector<Case> cases = {
        {"/group_dumpGraph",
         {},
         "/group_dumpGraph.reply",
         {I(0), S("group 0 (manual)\n"
                  "  1000 default  reads -  writes 0,1\n"
                  "  2000 group \"drums\"  reads -  writes 0,1\n"
                  "  5 group  reads -  writes -\n")}},
        {"/group_dumpGraph",
         {I(2000)},
         "/group_dumpGraph.reply",
         {I(2000), S("group 2000 \"drums\" (manual)\n"
                     "  2001 group \"kick\" (auto)  reads -  writes -\n"
                     "  1001 default  reads -  writes 0,1\n")}},
        {"/group_dumpGraph",
         {I(2001)},
         "/group_dumpGraph.reply",
         {I(2001), S("group 2001 \"kick\" (auto)\n")}},
        {"/group_dumpGraph", {I(5)}, "/group_dumpGraph.reply", {I(5), S("group 5 (manual)\n")}},
        {"/group_dumpGraph", {I(77)}, "/fail", fail_args("/group_dumpGraph", "group 77 not found")},
        {"/group_dumpGraph", {I(1001)}, "/fail", fail_args("/group_dumpGraph", "node 1001 is not a group")},
        {"/group_dumpGraph",
         {Value(0.0)},
         "/fail",
         fail_args("/group_dumpGraph", "expected an integer as argument 1, got a double")},
    };
    run_cases(cases);
}

// ---- "/synth_forgetId" ---------------------------------------------------------------

TEST_F(Inspect, SynthForgetIdChecksTheIdsAndChangesNothing) {
    // Ids are checked in the order given and the first bad one is named, so 999 is reported and
    // 998 is not. A group's id counts as not found. The last two rows name 1000 again after it was
    // accepted once, and the same id twice in one message, and both still succeed.
    const std::vector<Case> cases = {
        {"/synth_forgetId", {}, "/fail", fail_args("/synth_forgetId", "expected node IDs")},
        {"/synth_forgetId",
         {I(1000), S("x")},
         "/fail",
         fail_args("/synth_forgetId", "expected an integer as argument 2, got a string")},
        // Every argument is read before any id is checked.
        {"/synth_forgetId",
         {I(999), S("x")},
         "/fail",
         fail_args("/synth_forgetId", "expected an integer as argument 2, got a string")},
        {"/synth_forgetId",
         {I(1000), I(999), I(998)},
         "/fail",
         fail_args("/synth_forgetId", "synth 999 not found")},
        {"/synth_forgetId", {I(2000)}, "/fail", fail_args("/synth_forgetId", "synth 2000 not found")},
        {"/synth_forgetId", {I(1000)}, "/done", {S("/synth_forgetId")}},
        {"/synth_forgetId", {I(1000), I(1001), I(1000)}, "/done", {S("/synth_forgetId")}},
    };
    run_cases(cases);

    // Both synths stay queryable.
    auto r = exchange(msg("/synth_get", 1000, 0));
    // Still the starting freq of 440.0, so the accepted calls above left the control values alone
    // as well.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].args, (Values{I(1000), I(0), F(440.0f)}));
    r = exchange(msg("/node_query", 1001));
    ASSERT_EQ(r.size(), 1u);
    // at() throws when the payload is shorter than expected, which gtest reports as a failure
    // instead of reading past the end.
    EXPECT_EQ(r[0].args.at(4), I(0));  // still a synth in the mirror
}

// ---- queries that answer one message per argument ------------------------------

// Past 4096 arguments each of them answers only "/fail", before any reply;
// at 4096 they answer as usual.
TEST_F(Inspect, QueriesWithOneReplyPerArgumentTakeAtMost4096) {
    // One command, an argument valid for it, and the address of its normal reply. As the argument
    // is valid, its number is the only thing that can make the request fail.
    struct Query {
        const char* address;
        Value arg;
        const char* reply;
    };
    const Query queries[] = {{"/node_query", Value(1000), "/node_query.reply"},
                             {"/group_query", Value(std::string("/drums")), "/group_query.reply"},
                             {"/def_query", Value(std::string("default")), "/def_query.reply"},
                             {"/ugen_query", Value(std::string("Sine")), "/ugen_query.reply"}};
    for (const Query& q : queries) {
        SCOPED_TRACE(q.address);
        // One argument over the limit. A single message has to come back, which shows that the
        // count is checked before the first argument is answered.
        auto r = exchange(osc::Message{q.address, Values(4097, q.arg)});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], with_args("/fail", {Value(std::string(q.address)),
                                            Value(std::string("too many arguments: 4097 (at most 4096 per "
                                                              "message, one reply each)"))}));
        // Sent without exchange, because up to 4096 replies come back over UDP and some may be
        // lost, the answer to a sync among them. Only the first reply is therefore checked.
        client.send(osc::Message{q.address, Values(4096, q.arg)});
        const auto first = client.recv(5000ms);
        ASSERT_TRUE(first.has_value());
        // The queue has to be emptied before the next round, or leftover replies would be counted
        // among the messages of the next command's exchange.
        EXPECT_EQ(first->address, q.reply);
        // The rest of the replies (some may overflow the socket's queue).
        while (client.recv(300ms)) {
        }
    }
}

}  // namespace
}  // namespace tarnweave::oscserver

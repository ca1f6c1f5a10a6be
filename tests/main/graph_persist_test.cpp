// Graph definitions and the boot list across a restart of the real program,
// and a "/graph_new" refused for an id in use: the `tarnweave` binary on a
// headless PipeWire stack with a data directory, driven over UDP on
// 127.0.0.1:57110.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;

constexpr const char* kTone = R"({"name": "tone",
    "controls": [{"name": "freq", "default": 100}, {"name": "out", "default": 0}],
    "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}, {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 0}]}]})";
constexpr const char* kFx = R"({"name": "fx",
    "controls": [{"name": "in", "default": 0}, {"name": "out", "default": 0}],
    "ugens": [{"kind": "In", "inputs": [{"control": 0}]}, {"kind": "Out", "inputs": [{"control": 1}, {"ugen": 0}]}]})";
// Odd spacing on purpose: the stored file keeps the bytes as sent.
constexpr const char* kPad = R"({"name":  "pad", "buses": [{"name": "mix"}],
    "members": [{"def": "tone", "controls": {"out": "mix"}}, {"def": "fx", "controls": {"in": "mix", "out": "OUT"}}],
    "surface": {"cutoff": [{"member": 0, "control": "freq", "mul": 2, "add": 1}]}})";

TEST(GraphPersistence, DefinitionsAndBootInstancesComeBackAfterARestart) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack(dir.path() / "audio", TW_SOURCE_DIR);
    ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
    const fs::path data = dir.path() / "data";
    // The boot list names a graph that the first run does not know yet.
    tw_test::write_text(data / "boot.json", R"([{"graph": "pad", "ports": {"cutoff": 10}}])");

    {
        tw_test::ProgramRun first(stack, {}, data, dir.path());
        ASSERT_TRUE(first.started()) << first.log();
        for (const char* def : {kTone, kFx}) {
            auto r = first.client.call(msg("/def_send", "synth", def));
            ASSERT_TRUE(r && r->address == "/done") << first.log();
        }
        for (const char* def : {kPad, R"({"name": "tmp_pad", "members": []})"}) {
            auto r = first.client.call(msg("/def_send", "graph", def));
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("graph")}));
        }
        first.client.send(msg("/group_queryTree", 0, 0));
        auto tree = first.client.recv();
        ASSERT_TRUE(tree.has_value());
        EXPECT_EQ(tree->args, (Values{I(0), I(0), I(0), S("")}));  // nothing booted
        EXPECT_EQ(first.quit(), 0);
        EXPECT_NE(first.log().find("boot graph 'pad' failed: GraphDef not found: pad"), std::string::npos)
            << first.log();
    }
    EXPECT_EQ(tw_test::read_all(data / "defs" / "graphdefs" / "pad.json"), kPad);
    EXPECT_FALSE(fs::exists(data / "defs" / "graphdefs" / "tmp_pad.json"));

    tw_test::ProgramRun second(stack, {}, data, dir.path());
    ASSERT_TRUE(second.started()) << second.log();
    // The boot instance runs: an automatic group id (1000 + 4 * 8192), its
    // members on the first private audio bus, the boot port value applied.
    second.client.send(msg("/group_queryTree", 0, 1));
    auto tree = second.client.recv();
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->args, (Values{I(1),  I(0),      I(1), S(""),     I(33768), I(2),     S(""),    I(33769),
                                  I(-1), S("tone"), I(2), S("freq"), F(21.0f), S("out"), F(96.0f), I(33770),
                                  I(-1), S("fx"),   I(2), S("in"),   F(96.0f), S("out"), F(0.0f)}))
        << oscserver::debug_args(tree->args);
    // The stored definition is usable, and "tmp_" was never stored.
    second.client.send(msg("/graph_new", "pad", 500, 1, 0, "cutoff", 1.0f));
    second.client.send(msg("/node_query", 33771));  // the next automatic id
    auto node = second.client.recv_until("/node_query.reply");
    ASSERT_TRUE(node.has_value());
    ASSERT_GE(node->args.size(), 9u);
    EXPECT_EQ(node->args[1], I(500));
    second.client.send(msg("/def_query", "tmp_pad"));
    auto q = second.client.recv();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args, (Values{S("tmp_pad"), S(""), I(0)}));
    EXPECT_EQ(second.quit(), 0);
    EXPECT_EQ(second.log().find("boot graph"), std::string::npos) << second.log();
}

// The messages that arrive before the answer to a "/server_sync" sent now.
std::vector<osc::Message> settle(const UdpClient& c, std::int32_t id) {
    return c.sync(id, std::chrono::milliseconds(tw_test::kReplyBound));
}

TEST(GraphIds, AGraphNewWithAnIdInUseIsRefusedAndChangesNothing) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack(dir.path() / "audio", TW_SOURCE_DIR);
    ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
    tw_test::ProgramRun run(stack, {}, dir.path() / "data", dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    const UdpClient& c = run.client;
    for (const char* def : {kTone, kFx}) {
        auto r = c.call(msg("/def_send", "synth", def));
        ASSERT_TRUE(r && r->address == "/done") << run.log();
    }
    auto r = c.call(msg("/def_send", "graph", kPad));
    ASSERT_TRUE(r && r->address == "/done") << run.log();

    // A client's group 5000 holding its synth 5001.
    c.send(msg("/group_new", 5000, 0, 0));
    c.send(msg("/synth_new", "tone", 5001, 0, 5000));
    ASSERT_TRUE(settle(c, 1).empty());
    const auto tree_of = [&](std::int32_t group) {
        auto t = c.call(msg("/group_queryTree", group, 1), tw_test::kReplyBound);
        return t ? t->args : Values{S("no reply")};
    };
    // UGens, synths, groups, definitions, as "/server_status" gives them
    // once the engine reports `synths` synths (it applies commands after the
    // sync answers, in order, and reports once per block).
    const auto counts = [&](std::int32_t synths) {
        const auto end = std::chrono::steady_clock::now() + tw_test::kReplyBound;
        for (;;) {
            auto s = c.call(msg("/server_status"), tw_test::kReplyBound);
            if (!s || s->args.size() < 5) return Values{S("no reply")};
            Values got(s->args.begin() + 1, s->args.begin() + 5);
            const auto* n = std::get_if<std::int32_t>(&got[1]);
            if ((n && *n >= synths) || std::chrono::steady_clock::now() > end) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    const Values tree = tree_of(5000);
    ASSERT_EQ(tree.size(), 12u) << oscserver::debug_args(tree);  // the group and its one synth
    const Values status = counts(1);
    ASSERT_EQ(status[1], I(1)) << oscserver::debug_args(status);
    const std::int32_t tone_ugens = std::get<std::int32_t>(status[0]);

    // Refused at once, and nothing reaches the engine: the group keeps its
    // one child and no member starts. A synth sent after the refusal is seen
    // by the engine after anything the refusal would have sent.
    c.send(msg("/graph_new", "pad", 5000, 0, 0));
    const auto before = settle(c, 2);
    EXPECT_EQ(
        before,
        (std::vector<osc::Message>{with_args("/fail", {S("/graph_new"), S("node 5000 already exists")})}))
        << run.log();
    EXPECT_EQ(tree_of(5000), tree) << oscserver::debug_args(tree_of(5000));
    c.send(msg("/synth_new", "tone", 7000, 0, 0));
    EXPECT_TRUE(settle(c, 3).empty()) << run.log();
    EXPECT_EQ(counts(2), (Values{I(2 * tone_ugens), I(2), status[2], status[3]}));
    EXPECT_EQ(tree_of(5000), tree);

    // A free id works, and its instance gets the first private audio bus:
    // the refused one kept none.
    c.send(msg("/graph_new", "pad", 6000, 0, 0));
    EXPECT_TRUE(settle(c, 4).empty()) << run.log();
    const Values made = tree_of(6000);
    ASSERT_EQ(made.size(), 20u) << oscserver::debug_args(made);
    EXPECT_EQ(made[2], I(2));  // two members
    EXPECT_EQ(made[6], S("tone"));
    EXPECT_EQ(made[10], S("out"));
    EXPECT_EQ(made[11], F(96.0f));
    EXPECT_EQ(made[14], S("fx"));
    EXPECT_EQ(made[16], S("in"));
    EXPECT_EQ(made[17], F(96.0f));
    EXPECT_EQ(tree_of(5000), tree);
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace

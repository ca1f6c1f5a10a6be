// Graph definitions and the boot list across a restart of the real program:
// the `tarnweave` binary on a headless PipeWire stack with a data directory,
// driven over UDP on 127.0.0.1:57110.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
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

}  // namespace

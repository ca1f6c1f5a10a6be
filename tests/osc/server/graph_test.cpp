// Graph definitions and instances through the real server over UDP: the
// replies of "/def_send" "graph", an instance's tree and private buses as
// "/group_queryTree" and "/node_query" show them, ports and voices, a graph
// definition freed while in use, "/graph_new" in a timed bundle, and the boot
// list at start (with the warning for one that cannot be read).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/store/defstore.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/osc/server/logging_env.hpp"
#include "tests/support/graph_members.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using osc::Value;

constexpr const char* kTone = tw_test::kToneDef;
constexpr const char* kFx = tw_test::kFxDef;
constexpr const char* kPad = R"({"name": "pad",
    "buses": [{"name": "mix", "channels": 2}, {"name": "lfo", "rate": "control"}],
    "members": [
        {"def": "tone", "controls": {"out": "mix", "freq": 200}},
        {"def": "fx", "controls": {"in": "mix", "out": "OUT"}, "maps": {"gain": "lfo"}},
        {"def": "tone", "controls": {"out": "mix"}, "voice": true}],
    "surface": {
        "cutoff": [{"member": 0, "control": "freq", "mul": 2, "add": 1}],
        "note": [{"member": 2, "control": "freq"}]},
    "defaults": {"cutoff": 3, "note": 440}})";

// 128 audio buses and 256 control buses: the private ones are audio 96..127
// and control 128..255. Automatic ids start at 2024.
HarnessOptions wide(std::function<void(OscServer&)> configure = {}) {
    HarnessOptions o;
    o.audio_buses = 128;
    o.control_buses = 256;
    o.configure = std::move(configure);
    return o;
}

class GraphServer : public ::testing::Test {
  protected:
    GraphServer() : h(wide()) {}
    void SetUp() override {
        for (const char* def : {kTone, kFx}) {
            auto r = client.call(msg("/def_send", "synth", def));
            ASSERT_TRUE(r && r->address == "/done");
        }
        auto r = client.call(msg("/def_send", "graph", kPad));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, with_args("/done", {S("/def_send"), S("graph")}));
    }
    // The one reply to `m` (sync-checked).
    osc::Message only_reply(const osc::Message& m) {
        client.send(m);
        auto replies = client.sync();
        EXPECT_EQ(replies.size(), 1u) << m.address;
        return replies.empty() ? osc::Message{} : replies[0];
    }
    void expect_silence(const osc::Message& m) {
        client.send(m);
        for (const auto& r : client.sync())
            ADD_FAILURE() << m.address << " answered " << r.address << " " << debug_args(r.args);
    }

    ServerHarness h;
    UdpClient& client = h.client;
};

TEST_F(GraphServer, AnInstanceIsAGroupOfMembersOnPrivateBuses) {
    expect_silence(msg("/graph_new", "pad", 100, 0, 0));
    const osc::Message tree = only_reply(msg("/group_queryTree", 100, 2));
    EXPECT_EQ(tree.address, "/group_queryTree.reply");
    // The tone plays into the private pair at 96; the effect reads it and
    // writes the output, its gain mapped to the private control bus 128.
    EXPECT_EQ(tree.args,
              (Values{I(2),      I(100),  I(2),     S(""),    I(2024),  I(-1),    S("tone"), I(2),
                      S("freq"), F(7.0f), S("out"), F(96.0f), I(0),     S("-"),   S("96"),   I(2025),
                      I(-1),     S("fx"), I(3),     S("in"),  F(96.0f), S("out"), F(0.0f),   S("gain"),
                      F(1.0f),   I(1),    I(2),     I(128),   I(0),     S("96"),  S("0")}))
        << debug_args(tree.args);
    const osc::Message node = only_reply(msg("/node_query", 2024));
    EXPECT_EQ(node.args, (Values{I(2024), I(100), I(-1), I(2025), I(0), S("tone"), I(2), S("freq"), F(7.0f),
                                 S("out"), F(96.0f), I(0), S("-"), S("96")}))
        << debug_args(node.args);
    // A second instance gets the next private buses.
    expect_silence(msg("/graph_new", "pad", -1, 1, 0));
    const osc::Message second = only_reply(msg("/node_query", 2027));
    ASSERT_GE(second.args.size(), 11u) << debug_args(second.args);
    EXPECT_EQ(second.args[1], I(2026));
    EXPECT_EQ(second.args[10], F(98.0f));
}

TEST_F(GraphServer, PortsAndVoicesReachTheirMembers) {
    expect_silence(msg("/graph_new", "pad", 100, 0, 0));
    expect_silence(msg("/node_set", 100, "cutoff", 5, "freq", 1.0f));
    expect_silence(msg("/graph_newVoice", 100, -1, "note", 220.0f));
    expect_silence(msg("/graph_newVoice", 100, 300));
    expect_silence(msg("/node_set", 300, "note", 330));
    const osc::Message tree = only_reply(msg("/group_queryTree", 100, 1));
    EXPECT_EQ(tree.args,
              (Values{I(1),     I(100),    I(4),      S(""),     I(300),    I(1),     S(""),     I(2028),
                      I(-1),    S("tone"), I(2),      S("freq"), F(330.0f), S("out"), F(96.0f),  I(2026),
                      I(1),     S(""),     I(2027),   I(-1),     S("tone"), I(2),     S("freq"), F(220.0f),
                      S("out"), F(96.0f),  I(2024),   I(-1),     S("tone"), I(2),     S("freq"), F(11.0f),
                      S("out"), F(96.0f),  I(2025),   I(-1),     S("fx"),   I(3),     S("in"),   F(96.0f),
                      S("out"), F(0.0f),   S("gain"), F(1.0f)}))
        << debug_args(tree.args);
}

TEST_F(GraphServer, RefusalsAreAnsweredWithTheirText) {
    EXPECT_EQ(only_reply(msg("/graph_new", "nope", -1, 0, 0)),
              with_args("/fail", fail_args("/graph_new", "GraphDef not found: nope")));
    EXPECT_EQ(only_reply(msg("/graph_new", "pad", -1, 0)),
              with_args("/fail", fail_args("/graph_new",
                                           "expected: name, id, addAction, targetID [, port, value ...]")));
    EXPECT_EQ(only_reply(msg("/graph_newVoice", 5, -1)),
              with_args("/fail", fail_args("/graph_newVoice", "GraphDef instance 5 not found")));
    EXPECT_EQ(only_reply(msg("/def_send", "graph", R"({"name": "g", "members": [], "defaults": {"p": 1}})")),
              with_args("/fail", fail_args("/def_send", "default for unknown surface port 'p'")));
}

TEST_F(GraphServer, AGraphDefinitionFreedWhileInUse) {
    expect_silence(msg("/graph_new", "pad", 100, 0, 0));
    expect_silence(msg("/def_free", "pad"));
    EXPECT_EQ(only_reply(msg("/graph_new", "pad", -1, 0, 0)),
              with_args("/fail", fail_args("/graph_new", "GraphDef not found: pad")));
    client.send(msg("/def_query", "pad"));
    auto q = client.recv();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args, (Values{S("pad"), S(""), I(0)}));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    // The running instance keeps its definition: its voices and ports work.
    expect_silence(msg("/graph_newVoice", 100, 400));
    expect_silence(msg("/node_set", 400, "note", 123));
    const osc::Message voice = only_reply(msg("/group_queryTree", 400, 1));
    EXPECT_EQ(voice.args, (Values{I(1), I(400), I(1), S(""), I(2026), I(-1), S("tone"), I(2), S("freq"),
                                  F(123.0f), S("out"), F(96.0f)}))
        << debug_args(voice.args);
}

TEST_F(GraphServer, DefQueryDescribesTheSurface) {
    client.send(msg("/def_query", "pad"));
    auto q = client.recv();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args, (Values{S("pad"), S("graph"), I(2), S("cutoff"), F(3.0f), S("kr"), I(1), I(0),
                               S("freq"), F(2.0f), F(1.0f), S("note"), F(440.0f), S("kr"), I(1), I(2),
                               S("freq"), F(1.0f), F(0.0f)}))
        << debug_args(q->args);
    ASSERT_TRUE(client.recv_until("/done").has_value());
}

TEST_F(GraphServer, GraphNewInAFutureBundleStartsAtItsTime) {
    ASSERT_TRUE(client.call(msg("/server_notify", 1)).has_value());
    const double due = unix_now() + 0.4;
    client.send(bundle(tag_at(due), {P(msg("/graph_new", "pad", 100, 0, 0)), P(msg("/graph_new", "nope", 101, 0, 0))}));
    // The failing message is answered at once; the others wait for the time
    // (the start is told after the block that held it: never before it).
    auto fail = client.recv();
    ASSERT_TRUE(fail.has_value());
    EXPECT_EQ(*fail, with_args("/fail", fail_args("/graph_new", "GraphDef not found: nope")));
    auto started = client.recv_until("/node_start", 10000ms);
    const double heard = unix_now();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->args.at(0), I(100));
    // The time is counted from the engine's last published block, and the
    // harness's clock thread renders late blocks back to back to catch up
    // (up to 50 ms behind): the start may be told that much early, never
    // anywhere near the 0.4 s early of a start told when it was queued.
    EXPECT_GE(heard, due - 0.1) << "the instance started before its time";
}

// ---- the boot list ----------------------------------------------------------------

struct BootRun {
    std::string log;
    std::unique_ptr<ServerHarness> harness;
};

BootRun boot_with(const fs::path& data) {
    ::testing::internal::CaptureStderr();
    BootRun run;
    run.harness = std::make_unique<ServerHarness>(wide([&](OscServer& server) {
        auto store = server::DefStore::open(data);
        ASSERT_TRUE(store.ok()) << store.error();
        server.attach_store(std::move(store).value());
    }));
    run.harness->client.sync();
    run.log = ::testing::internal::GetCapturedStderr();
    return run;
}

TEST(GraphBoot, StoredDefinitionsAndTheBootListStartInstances) {
    tw_test::TempDir data;
    tw_test::write_text(data.path() / "defs" / "synthdefs" / "tone.json", kTone);
    tw_test::write_text(data.path() / "defs" / "synthdefs" / "fx.json", kFx);
    tw_test::write_text(data.path() / "defs" / "graphdefs" / "pad.json", kPad);
    tw_test::write_text(
        data.path() / "boot.json",
        R"([{"graph": "pad", "ports": {"cutoff": 10}}, {"graph": "missing"}, ["pad", null]])");
    BootRun run = boot_with(data.path());
    EXPECT_NE(run.log.find("boot graph 'missing' failed: GraphDef not found: missing"), std::string::npos)
        << run.log;
    // Both good entries, each at the head of the root group: the later first.
    UdpClient& c = run.harness->client;
    c.send(msg("/group_queryTree", 0, 1));
    auto replies = c.sync();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].args,
              (Values{I(1),      I(0),      I(2),     S(""),     I(2027),   I(2),     S(""),     I(2028),
                      I(-1),     S("tone"), I(2),     S("freq"), F(7.0f),   S("out"), F(98.0f),  I(2029),
                      I(-1),     S("fx"),   I(3),     S("in"),   F(98.0f),  S("out"), F(0.0f),   S("gain"),
                      F(1.0f),   I(2024),   I(2),     S(""),     I(2025),   I(-1),    S("tone"), I(2),
                      S("freq"), F(21.0f),  S("out"), F(96.0f),  I(2026),   I(-1),    S("fx"),   I(3),
                      S("in"),   F(96.0f),  S("out"), F(0.0f),   S("gain"), F(1.0f)}))
        << debug_args(replies[0].args);
}

// An entry written as an array shorter than the full form takes the default
// of what it leaves out: ["pad"] has no port values, so its instance gets
// the definition's defaults, and the other entries start as well.
TEST(GraphBoot, AShortArrayEntryTakesTheDefaults) {
    tw_test::TempDir data;
    tw_test::write_text(data.path() / "defs" / "synthdefs" / "tone.json", kTone);
    tw_test::write_text(data.path() / "defs" / "synthdefs" / "fx.json", kFx);
    tw_test::write_text(data.path() / "defs" / "graphdefs" / "pad.json", kPad);
    tw_test::write_text(data.path() / "boot.json", R"([["pad"], ["pad", {"cutoff": 10}]])");
    BootRun run = boot_with(data.path());
    EXPECT_EQ(run.log.find("boot list"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("boot graph"), std::string::npos) << run.log;
    // The later entry is at the head of the root; the first is group 2024,
    // its tone at the default cutoff (3 x 2 + 1).
    UdpClient& c = run.harness->client;
    c.send(msg("/group_queryTree", 0, 0));
    auto tree = c.sync();
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].args, (Values{I(0),    I(0),      I(2),      S(""),   I(2027), I(2),    S(""), I(2028),
                                    I(-1),   S("tone"), I(2029),   I(-1),   S("fx"), I(2024), I(2),  S(""),
                                    I(2025), I(-1),     S("tone"), I(2026), I(-1),   S("fx")}))
        << debug_args(tree[0].args);
    c.send(msg("/node_query", 2025));
    auto first = c.sync();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_GE(first[0].args.size(), 9u) << debug_args(first[0].args);
    EXPECT_EQ(first[0].args[7], S("freq"));
    EXPECT_EQ(first[0].args[8], F(7.0f));
}

// One entry that is not a boot record costs only itself: the others start,
// and the warning names the file and the entry.
TEST(GraphBoot, AMalformedEntryIsSkippedAndTheOthersStart) {
    tw_test::TempDir data;
    tw_test::write_text(data.path() / "defs" / "synthdefs" / "tone.json", kTone);
    tw_test::write_text(data.path() / "defs" / "synthdefs" / "fx.json", kFx);
    tw_test::write_text(data.path() / "defs" / "graphdefs" / "pad.json", kPad);
    const fs::path boot = data.path() / "boot.json";
    tw_test::write_text(
        boot, R"([{"graph":"pad"},{"graph":5},{"graph":"pad","ports":{"x":true}},{"graph":"pad"}])");
    BootRun run = boot_with(data.path());
    const std::string first = "skipping boot list " + boot.string() + " entry 1: invalid type: integer `5`";
    const std::string second = "skipping boot list " + boot.string() + " entry 2: ";
    EXPECT_NE(run.log.find(first), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(second), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("ignoring boot list"), std::string::npos) << run.log;
    // Two instances at the head of the root group.
    UdpClient& c = run.harness->client;
    c.send(msg("/group_queryTree", 0, 0));
    auto tree = c.sync();
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_GE(tree[0].args.size(), 3u);
    EXPECT_EQ(tree[0].args[2], I(2)) << debug_args(tree[0].args);
}

TEST(GraphBoot, ABootListThatCannotBeReadStartsNothingWithOneWarning) {
    struct Case {
        const char* content;  // null: a directory stands where the file should be
        std::string reason;
    };
    const Case cases[] = {
        {R"({"graph": "pad"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"graph": "pad"}, {"graph": "pad",])", "key must be a string at line 1 column 36"},
        {nullptr, "Is a directory"},
    };
    for (const Case& c : cases) {
        tw_test::TempDir data;
        tw_test::write_text(data.path() / "defs" / "synthdefs" / "tone.json", kTone);
        tw_test::write_text(data.path() / "defs" / "synthdefs" / "fx.json", kFx);
        tw_test::write_text(data.path() / "defs" / "graphdefs" / "pad.json", kPad);
        const fs::path boot = data.path() / "boot.json";
        if (c.content != nullptr)
            tw_test::write_text(boot, c.content);
        else
            fs::create_directories(boot);
        BootRun run = boot_with(data.path());
        const std::string line = "ignoring boot list " + boot.string() + ": " + c.reason;
        const std::size_t at = run.log.find(line);
        EXPECT_NE(at, std::string::npos) << run.log;
        EXPECT_EQ(run.log.find("ignoring boot list", at + 1), std::string::npos) << run.log;
        run.harness->client.send(msg("/group_queryTree", 0, 0));
        auto replies = run.harness->client.sync();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].args, (Values{I(0), I(0), I(0), S("")})) << c.reason;
    }
    // A missing boot list says nothing.
    tw_test::TempDir empty;
    BootRun run = boot_with(empty.path());
    EXPECT_EQ(run.log.find("boot list"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace tarnweave::oscserver

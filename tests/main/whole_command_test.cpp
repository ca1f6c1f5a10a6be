// Messages that need more engine commands than the command ring holds,
// against the real program: each is refused with a text of its own, and the
// server is as it was before it. After every refusal "/node_query",
// "/synth_getRange" and "/server_status" answer exactly as before, once the
// engine has applied everything sent ahead of the check; and the refused
// message's ids serve the next message that fits, without a duplicate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/osc.hpp"
#include "tests/main/program_run.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnweave;
using namespace tarnweave::oscserver::testing;
using namespace std::chrono_literals;
using osc::Value;
using tw_test::kReplyBound;

constexpr std::int32_t kMaxNodes = 8192;
constexpr std::int32_t kFirstAutoId = 1000 + 4 * kMaxNodes;
constexpr std::int32_t kRingCommands = 1024;
// The synth that shows when the engine has caught up, and its control bus.
constexpr std::int32_t kMarker = 999;
constexpr std::int32_t kMarkBus = 300;

// A definition with `controls` controls c0, c1, ..., control i starting at
// i, that writes its first control to control bus `bus`.
std::string synth_def(const std::string& name, int controls, int bus) {
    std::string list;
    for (int i = 0; i < controls; ++i)
        list += std::string(i ? "," : "") + R"({"name": "c)" + std::to_string(i) + R"(", "default": )" +
                std::to_string(i) + "}";
    return R"({"name": ")" + name + R"(", "controls": [)" + list +
           R"(], "ugens": [{"kind": "OutCtl", "inputs": [{"const": )" + std::to_string(bus) +
           R"(}, {"control": 0}]}]})";
}

// A graph definition of `members` synths of `def`; with `port_controls`, the
// port "p" reaches controls c0 .. c{port_controls - 1} of every member.
std::string graph_def(const std::string& name, const std::string& def, int members, int port_controls = 0) {
    std::string list;
    std::string targets;
    for (int m = 0; m < members; ++m) {
        list += std::string(m ? "," : "") + R"([")" + def + R"("])";
        for (int c = 0; c < port_controls; ++c)
            targets += std::string(targets.empty() ? "" : ",") + "[" + std::to_string(m) + R"(, "c)" +
                       std::to_string(c) + "\"]";
    }
    return R"({"name": ")" + name + R"(", "members": [)" + list + R"(], "surface": {"p": [)" + targets + "]}}";
}

std::string too_large(int commands) {
    return "command too large: " + std::to_string(commands) + " engine commands, the command FIFO holds " +
           std::to_string(kRingCommands);
}

class WholeCommands : public tw_test::ListenerTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start({"--no-persist", "--no-tcp", "--max-nodes", std::to_string(kMaxNodes),
                                       "--max-graph-children", "4096"}));
        c.connect_to(oscserver::SockAddr::loopback_v4(57110));
        expect_done(msg("/def_send", "synth", synth_def("mark", 1, kMarkBus)));
        expect_silent(msg("/synth_new", "mark", kMarker, 1, 0));
    }

    // The answer to `m` ("/done", "/fail" or its reply).
    osc::Message ask(const osc::Message& m) {
        auto r = c.call(m, kReplyBound);
        if (!r) {
            ADD_FAILURE() << "no answer to " << m.address;
            return osc::Message{};
        }
        return *r;
    }
    void expect_done(const osc::Message& m) {
        const osc::Message r = ask(m);
        EXPECT_EQ(r.address, "/done") << m.address << " " << oscserver::debug_args(r.args);
    }
    // Sends `m` and checks that nothing but the sync's reply comes back.
    void expect_silent(const osc::Message& m) {
        c.send(m);
        const auto before = c.sync(++sync_id_, kReplyBound);
        EXPECT_TRUE(before.empty()) << m.address << ": " << before.front().address << " "
                                    << oscserver::debug_args(before.front().args);
    }
    // "/server_status": the counts of UGens, synths, groups and definitions.
    std::vector<Value> counts() {
        const osc::Message r = ask(msg("/server_status"));
        if (r.args.size() < 5) return {};
        return {r.args.begin() + 1, r.args.begin() + 5};
    }
    // Waits until the engine has applied every command sent before: the
    // marker synth (made in SetUp) writes a new value, sent behind them, to
    // control bus kMarkBus, which "/bus_get" reads from the engine's side.
    void settle() {
        const float mark = static_cast<float>(++marks_);
        c.send(msg("/node_set", kMarker, "c0", mark));
        for (int i = 0; i < 2000; ++i) {
            const osc::Message r = ask(msg("/bus_get", kMarkBus));
            if (r.args.size() == 2 && r.args[1] == Value(mark)) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the engine did not apply the marker's value";
    }
    // What the server shows of `nodes` and of the first `controls` controls
    // of `synths`, with the engine's counts once it has applied everything.
    struct Shown {
        std::vector<osc::Message> replies;
        std::vector<Value> counts;
        friend bool operator==(const Shown&, const Shown&) = default;
        friend void PrintTo(const Shown& s, std::ostream* os) {
            *os << "counts " << oscserver::debug_args(s.counts);
            for (const osc::Message& m : s.replies)
                *os << "\n  " << m.address << " " << oscserver::debug_args(m.args).substr(0, 200);
        }
    };
    Shown shown(const std::vector<std::int32_t>& nodes, const std::vector<std::int32_t>& synths,
                std::int32_t controls) {
        Shown s;
        settle();
        for (std::int32_t id : nodes) s.replies.push_back(ask(msg("/node_query", id)));
        for (std::int32_t id : synths) s.replies.push_back(ask(msg("/synth_getRange", id, 0, controls)));
        s.counts = counts();
        return s;
    }
    // The head and tail of a group, from "/node_query".
    std::pair<std::int32_t, std::int32_t> ends_of(std::int32_t group) {
        const osc::Message r = ask(msg("/node_query", group));
        if (r.args.size() != 8) {
            ADD_FAILURE() << "group " << group << ": " << oscserver::debug_args(r.args);
            return {-1, -1};
        }
        return {std::get<std::int32_t>(r.args[5]), std::get<std::int32_t>(r.args[6])};
    }

    UdpClient c;

  private:
    std::int32_t sync_id_ = 0;
    std::int32_t marks_ = 0;
};

// "/graph_new" of a graph of 1500 members: 1501 commands. Refused whole; a
// graph of 1000 members then takes the same group id and the first automatic
// ids, and its group holds exactly its own members.
TEST_F(WholeCommands, AGraphLargerThanTheRingLeavesNoGroupOrIdBehind) {
    expect_done(msg("/def_send", "synth", synth_def("tiny", 1, 200)));
    expect_done(msg("/def_send", "graph", graph_def("big", "tiny", 1500)));
    expect_done(msg("/def_send", "graph", graph_def("fits", "tiny", 1000)));
    const Shown before = shown({0, 5000}, {}, 0);

    const osc::Message refused = ask(msg("/graph_new", "big", 5000, 0, 0));
    EXPECT_EQ(refused.address, "/fail");
    EXPECT_EQ(refused.args, (std::vector<Value>{Value(std::string("/graph_new")), Value(too_large(1501))}));
    EXPECT_EQ(shown({0, 5000}, {}, 0), before);

    expect_silent(msg("/graph_new", "fits", 5000, 0, 0));
    const Shown after = shown({}, {}, 0);
    ASSERT_EQ(after.counts.size(), 4u);
    EXPECT_EQ(std::get<std::int32_t>(after.counts[1]), std::get<std::int32_t>(before.counts[1]) + 1000);
    EXPECT_EQ(std::get<std::int32_t>(after.counts[2]), std::get<std::int32_t>(before.counts[2]) + 1);
    EXPECT_EQ(ends_of(5000), std::pair(kFirstAutoId, kFirstAutoId + 999));
    const osc::Message tree = ask(msg("/group_queryTree", 5000, 0));
    ASSERT_GE(tree.args.size(), 3u);
    EXPECT_EQ(tree.args[2], Value(1000));
}

// "/node_fill" and "/node_setRange" reaching more controls than the ring
// holds commands leave every control value as it was; one that fits sets
// them.
TEST_F(WholeCommands, ControlWritesLargerThanTheRingLeaveEveryValue) {
    // Sent as a file: its text is larger than a datagram.
    const fs::path file = program->dir.path() / "wide.json";
    tw_test::write_text(file, synth_def("wide", 2000, 201));
    expect_done(msg("/def_load", file.string()));
    expect_silent(msg("/synth_new", "wide", 7000, 0, 0));
    const Shown before = shown({7000}, {7000}, 2000);

    osc::Message range = msg("/node_setRange", 7000, 0, 1500);
    for (int i = 0; i < 1500; ++i) range.args.push_back(Value(0.5f));
    struct Case {
        osc::Message m;
        int commands;
    };
    const Case cases[] = {
        {msg("/node_fill", 7000, 0, 1500, 0.5f), 1500},
        {msg("/node_fill", 7000, 0, 2147483647, 0.5f), 2000},
        {msg("/node_fill", 7000, "c100", 600, 0.5f, 1200, 600, 0.5f), 1200},
        {range, 1500},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.m.address + " " + std::to_string(k.commands));
        const osc::Message r = ask(k.m);
        EXPECT_EQ(r.address, "/fail");
        EXPECT_EQ(r.args, (std::vector<Value>{Value(k.m.address), Value(too_large(k.commands))}));
        EXPECT_EQ(shown({7000}, {7000}, 2000), before);
    }

    expect_silent(msg("/node_fill", 7000, 0, kRingCommands, 0.5f));
    const osc::Message values = ask(msg("/synth_getRange", 7000, 0, 2000));
    ASSERT_EQ(values.args.size(), 3u + 2000u);
    EXPECT_EQ(values.args[3 + kRingCommands - 1], Value(0.5f));
    EXPECT_EQ(values.args[3 + kRingCommands], Value(static_cast<float>(kRingCommands)));
}

// "/node_set" of a graph port with 1800 targets (450 members, four controls
// each) leaves every member's values as they were.
TEST_F(WholeCommands, APortWithMoreTargetsThanTheRingLeavesEveryMember) {
    expect_done(msg("/def_send", "synth", synth_def("quad", 4, 202)));
    expect_done(msg("/def_send", "graph", graph_def("ported", "quad", 450, 4)));
    expect_silent(msg("/graph_new", "ported", 6000, 0, 0));
    const auto [head, tail] = ends_of(6000);
    const Shown before = shown({6000, head, tail}, {head, tail}, 4);

    const osc::Message r = ask(msg("/node_set", 6000, "p", 0.25f));
    EXPECT_EQ(r.address, "/fail");
    EXPECT_EQ(r.args, (std::vector<Value>{Value(std::string("/node_set")), Value(too_large(1800))}));
    EXPECT_EQ(shown({6000, head, tail}, {head, tail}, 4), before);
}

}  // namespace

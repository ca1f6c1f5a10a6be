// Whole packets and replies that tell the truth, against the real program:
// a message that fails inside a "/sched_atTransport" packet, a move that
// would put a group inside itself, a tree too large for a datagram and an
// empty group name each leave the server's tree as it was and answer what
// happened; a boot list larger than the command ring starts whole. After
// every reply "/node_query", "/group_queryTree" and "/server_status" are read
// back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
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

constexpr const char* kTiny =
    R"({"name": "tiny", "controls": [{"name": "c", "default": 0}], "ugens": [{"kind": "OutCtl", "inputs": [{"const": 200}, {"control": 0}]}]})";

osc::Message ask(const UdpClient& c, const osc::Message& m) {
    auto r = c.call(m, kReplyBound);
    if (!r) {
        ADD_FAILURE() << "no answer to " << m.address;
        return osc::Message{};
    }
    return *r;
}

// "/node_query" of `id`: (parent, isGroup), (-1, -1) for no node.
std::pair<std::int32_t, std::int32_t> where(const UdpClient& c, std::int32_t id) {
    const osc::Message r = ask(c, msg("/node_query", id));
    if (r.args.size() < 5) {
        ADD_FAILURE() << "/node_query " << id << ": " << oscserver::debug_args(r.args);
        return {-2, -2};
    }
    return {std::get<std::int32_t>(r.args[1]), std::get<std::int32_t>(r.args[4])};
}

// "/server_status": synths and groups as the engine counts them.
std::pair<std::int32_t, std::int32_t> engine_counts(const UdpClient& c) {
    const osc::Message r = ask(c, msg("/server_status"));
    if (r.args.size() < 4) {
        ADD_FAILURE() << "/server_status: " << oscserver::debug_args(r.args);
        return {-1, -1};
    }
    return {std::get<std::int32_t>(r.args[2]), std::get<std::int32_t>(r.args[3])};
}

// The engine's counts once they are (synths, groups), or as they stand after
// the reply bound: the engine applies what the server queued a block later.
std::pair<std::int32_t, std::int32_t> engine_counts_once(const UdpClient& c, std::int32_t synths,
                                                         std::int32_t groups) {
    const auto end = std::chrono::steady_clock::now() + kReplyBound;
    for (;;) {
        const auto now = engine_counts(c);
        if (now == std::pair(synths, groups) || std::chrono::steady_clock::now() > end) return now;
        std::this_thread::sleep_for(10ms);
    }
}

// The children of `group`, from "/node_query" head to tail.
std::vector<std::int32_t> children_of(const UdpClient& c, std::int32_t group) {
    std::vector<std::int32_t> out;
    const osc::Message g = ask(c, msg("/node_query", group));
    if (g.args.size() < 8) {
        ADD_FAILURE() << "/node_query " << group << ": " << oscserver::debug_args(g.args);
        return out;
    }
    for (std::int32_t id = std::get<std::int32_t>(g.args[5]); id != -1 && out.size() < 100000;) {
        out.push_back(id);
        const osc::Message n = ask(c, msg("/node_query", id));
        if (n.args.size() < 5) break;
        id = std::get<std::int32_t>(n.args[3]);
    }
    return out;
}

Values fail_of(const char* address, const std::string& text) {
    return {S(address), S(text)};
}

class WholePackets : public tw_test::ListenerTest {
  protected:
    void start_with(std::vector<std::string> args) {
        args.insert(args.begin(), {"--no-persist", "--no-tcp"});
        ASSERT_NO_FATAL_FAILURE(start(args));
        c.connect_to(oscserver::SockAddr::loopback_v4(57110));
        const osc::Message r = ask(c, msg("/def_send", "synth", kTiny));
        ASSERT_EQ(r.address, "/done") << oscserver::debug_args(r.args);
    }
    // Sends `m`, then a sync: the replies that came before the sync's.
    std::vector<osc::Message> replies_to(const osc::Message& m) {
        c.send(m);
        return c.sync(++sync_id_, std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    }

    UdpClient c;
    std::int32_t sync_id_ = 0;
};

// "/sched_atTransport" packets whose message fails after part of it was
// translated (the first triple of "/group_new" is fine, the second has add
// action 9): the failure is answered and nothing of the message stays in the
// tree; the other messages of a packet stand or fall with the packet.
TEST_F(WholePackets, AFailingMessageInATransportPacketLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(start_with({"--max-nodes", "16"}));
    constexpr std::int32_t kG = 2000;
    for (const osc::Message& m :
         {msg("/group_new", kG, 0, 0), msg("/transport_set", 0, 120.0), msg("/transport_group", kG)}) {
        const std::vector<osc::Message> r = replies_to(m);
        EXPECT_TRUE(r.empty() || r.front().address == "/done") << m.address;
    }
    // The root and G.
    ASSERT_EQ(engine_counts_once(c, 0, 2), std::pair(0, 2));
    const auto sched = [](const osc::Packet& p) {
        return msg("/sched_atTransport", 48000, osc::Blob{osc::encode_packet(p)});
    };
    const auto refused_group = [&](std::int32_t id) { return msg("/group_new", id, 0, kG, 1, 9, kG); };
    const Values add_action = fail_of("/group_new", "add action must be 0-4");

    // Many packets, each with one failing message only: one "/fail" each,
    // no "/done" (nothing was scheduled), and no node left behind.
    constexpr std::int32_t kPackets = 200;
    for (std::int32_t i = 0; i < kPackets; ++i) c.send(sched(P(refused_group(100000 + i))));
    const std::vector<osc::Message> got = c.sync(++sync_id_, 20s);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kPackets));
    for (const osc::Message& m : got) ASSERT_EQ(m.args, add_action) << m.address;
    for (std::int32_t id : {100000, 100001, 100000 + kPackets - 1})
        EXPECT_EQ(where(c, id), std::pair(-1, -1)) << id;
    const osc::Message tree = ask(c, msg("/group_queryTree", kG, 0));
    EXPECT_EQ(tree.args, (Values{I(0), I(kG), I(0), S("")})) << oscserver::debug_args(tree.args);

    // A failing message beside a good one: the good one is scheduled.
    osc::Bundle mixed{osc::TimeTag{0, 1}, {P(refused_group(100500)), P(msg("/group_new", 100600, 0, kG))}};
    std::vector<osc::Message> r = replies_to(sched(P(mixed)));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].args, add_action);
    EXPECT_EQ(r[1], with_args("/done", {S("/sched_atTransport")}));
    EXPECT_EQ(where(c, 100500), std::pair(-1, -1));
    EXPECT_EQ(where(c, 100600), std::pair(kG, 1));

    // A failing message in a packet refused whole (its other message acts
    // outside the transport's group): neither stays.
    osc::Bundle outside{osc::TimeTag{0, 1}, {P(refused_group(100700)), P(msg("/group_new", 100800, 0, 0))}};
    r = replies_to(sched(P(outside)));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].args, add_action);
    EXPECT_EQ(r[1].args, fail_of("/sched_atTransport", "packet is not governed by the transport"));
    EXPECT_EQ(where(c, 100700), std::pair(-1, -1));
    EXPECT_EQ(where(c, 100800), std::pair(-1, -1));

    // The ids serve another client's synths, shown as synths.
    UdpClient other;
    other.connect_to(oscserver::SockAddr::loopback_v4(57110));
    for (std::int32_t id : {100000, 100700}) {
        other.send(msg("/synth_new", "tiny", id, 0, 0));
        EXPECT_TRUE(other.sync(1, 20s).empty());
        EXPECT_EQ(where(c, id), std::pair(0, 0)) << id;
    }
    // The engine holds the two synths and nothing of the refused groups
    // (the group scheduled at transport time waits: the transport is stopped).
    EXPECT_EQ(engine_counts_once(c, 2, 2), std::pair(2, 2));
}

// A timed bundle refused for the room its waiting bundles would take is
// refused whole, even when it holds a nested bundle due now: neither its own
// group nor the nested bundle's is made, in the engine or in the view.
TEST_F(WholePackets, ATimedBundlePastItsRoomLeavesNothingWithANestedBundle) {
    // Four frame ceilings of 64 KiB: one large waiting bundle fits, two do not.
    ASSERT_NO_FATAL_FAILURE(start_with({"--max-frame", "65536"}));
    const auto secs = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const osc::TimeTag later{secs + 2208988800u + 3600u, 0};
    osc::Message big{"/bus_setRange", {I(0), I(12000)}};
    for (int i = 0; i < 12000; ++i) big.args.emplace_back(0.25f);

    c.send(osc::Bundle{later, {P(big)}});
    std::vector<osc::Message> r = c.sync(++sync_id_, std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    ASSERT_TRUE(r.empty()) << r.front().address << " " << oscserver::debug_args(r.front().args);

    const osc::Bundle nested{osc::TimeTag{0, 1}, {P(msg("/group_new", 3001, 0, 0))}};
    c.send(osc::Bundle{later, {P(msg("/group_new", 3000, 0, 0)), P(nested), P(big)}});
    r = c.sync(++sync_id_, std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/fail");
    ASSERT_FALSE(r[0].args.empty());
    EXPECT_EQ(r[0].args[0], S("#bundle"));
    EXPECT_EQ(where(c, 3000), std::pair(-1, -1));
    EXPECT_EQ(where(c, 3001), std::pair(-1, -1));
    EXPECT_EQ(engine_counts_once(c, 0, 1), std::pair(0, 1));
    // The ids are free for a synth, shown as one.
    c.send(msg("/synth_new", "tiny", 3000, 0, 0));
    EXPECT_TRUE(c.sync(++sync_id_, std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound)).empty());
    EXPECT_EQ(where(c, 3000), std::pair(0, 0));
}

// Nodes of scheduled packets that a "/sched_clear" discards never run: they
// leave the server's tree and their ids serve new nodes, shown as what they are.
TEST_F(WholePackets, NodesOfClearedPacketsLeaveTheTree) {
    ASSERT_NO_FATAL_FAILURE(start_with({"--max-nodes", "16"}));
    constexpr std::int64_t kHourAhead = std::int64_t{48000} * 3600 * 100;
    const auto at = [&](const osc::Message& m) {
        return msg("/sched_at", kHourAhead, osc::Blob{osc::encode_message(m)});
    };
    // Many more than the node table holds, over several clears.
    for (std::int32_t round = 0; round < 10; ++round) {
        for (std::int32_t i = 0; i < 10; ++i) {
            const std::int32_t id = 10000 + round * 10 + i;
            c.send(at(i % 2 == 0 ? msg("/group_new", id, 0, 0) : msg("/synth_new", "tiny", id, 0, 0)));
        }
        const std::vector<osc::Message> r = replies_to(msg("/sched_clear"));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], with_args("/done", {S("/sched_clear")}));
    }
    // The engine hands the discarded packets back a block or so later.
    const auto end = std::chrono::steady_clock::now() + kReplyBound;
    while (where(c, 10099) != std::pair(-1, -1) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    for (std::int32_t id : {10000, 10001, 10050, 10098, 10099}) EXPECT_EQ(where(c, id), std::pair(-1, -1)) << id;
    const osc::Message tree = ask(c, msg("/group_queryTree", 0, 0));
    EXPECT_EQ(tree.args, (Values{I(0), I(0), I(0), S("")})) << oscserver::debug_args(tree.args);
    c.send(msg("/synth_new", "tiny", 10000, 0, 0));
    EXPECT_TRUE(c.sync(++sync_id_, std::chrono::duration_cast<std::chrono::milliseconds>(kReplyBound)).empty());
    EXPECT_EQ(where(c, 10000), std::pair(0, 0));
    EXPECT_EQ(engine_counts_once(c, 1, 1), std::pair(1, 1));
}

// Moves that would put a group inside itself are refused whole, with the
// pairs before them: "/group_head" 4001 4000 4000 4001 moves 4000 into 4001,
// then would move 4001 into 4000.
TEST_F(WholePackets, AMoveThatMakesACycleIsRefusedWhole) {
    ASSERT_NO_FATAL_FAILURE(start_with({}));
    ASSERT_TRUE(replies_to(msg("/group_new", 4000, 0, 0, 4001, 1, 0, 4002, 0, 4000)).empty());
    const auto cycle = [](std::int32_t node, std::int32_t group) {
        return "moving node " + std::to_string(node) + " into group " + std::to_string(group) +
               " would make a cycle";
    };
    struct Case {
        osc::Message m;
        std::string text;
    };
    const Case cases[] = {
        {msg("/group_head", 4001, 4000, 4000, 4001), cycle(4001, 4000)},
        {msg("/group_tail", 4002, 4000), cycle(4000, 4002)},
        {msg("/group_head", 4000, 4000), cycle(4000, 4000)},
        {msg("/node_before", 4000, 4002), cycle(4000, 4000)},
        {msg("/node_order", 0, 4001, 4002, 4001), cycle(4001, 4001)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.m.address + " " + oscserver::debug_args(k.m.args));
        const std::vector<osc::Message> r = replies_to(k.m);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0], with_args("/fail", {S(k.m.address), S(k.text)}));
        EXPECT_EQ(where(c, 4000), std::pair(0, 1));
        EXPECT_EQ(where(c, 4001), std::pair(0, 1));
        EXPECT_EQ(where(c, 4002), std::pair(4000, 1));
    }
    // A move that makes no cycle still goes through.
    EXPECT_TRUE(replies_to(msg("/group_head", 4001, 4000)).empty());
    EXPECT_EQ(where(c, 4000), std::pair(4001, 1));
}

// Over UDP, a tree larger than a datagram is refused with a text naming the
// transports that carry it; a tree that fits still comes back. An empty
// group name is refused with its own text and makes no group.
TEST_F(WholePackets, RepliesLargerThanADatagramAndEmptyNamesAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(start_with({"--max-graph-children", "4096"}));
    constexpr std::int32_t kTop = 3000;
    constexpr std::int32_t kSynths = 4000;
    ASSERT_TRUE(replies_to(msg("/group_new", kTop, 0, 0, 9000, 1, 0)).empty());
    // 4000 synths in kTop, in batches the engine takes before the next.
    for (std::int32_t made = 0; made < kSynths;) {
        for (std::int32_t i = 0; i < 500; ++i, ++made)
            c.send(msg("/synth_new", "tiny", 10000 + made, 1, kTop));
        const std::vector<osc::Message> r = c.sync(++sync_id_, 20s);
        ASSERT_TRUE(r.empty()) << oscserver::debug_args(r.front().args);
        ASSERT_EQ(engine_counts_once(c, made, 3), std::pair(made, 3));
    }
    for (const char* address : {"/group_queryTree", "/group_dumpGraph"}) {
        const osc::Message r = ask(c, msg(address, kTop));
        ASSERT_EQ(r.address, "/fail") << address;
        ASSERT_EQ(r.args.size(), 2u);
        EXPECT_EQ(r.args[0], S(address));
        const std::string text = std::get<std::string>(r.args[1]);
        EXPECT_TRUE(text.starts_with("reply of ")) << text;
        EXPECT_TRUE(
            text.ends_with(" bytes does not fit a UDP datagram (65507 bytes at most): TCP or "
                           "WebSocket carry it"))
            << text;
    }
    const osc::Message small = ask(c, msg("/group_queryTree", 9000));
    EXPECT_EQ(small, with_args("/group_queryTree.reply", {I(0), I(9000), I(0), S("")}));

    const std::vector<osc::Message> r = replies_to(msg("/group_new", 5007, 0, 0, ""));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], with_args("/fail", {S("/group_new"), S("a group name cannot be empty")}));
    EXPECT_EQ(where(c, 5007), std::pair(-1, -1));
}

// A boot list of instances that together need several times the command
// ring's room starts whole: the engine ends up with every member of every
// instance the tree shows.
TEST(BootList, LargerThanTheCommandRingStartsWhole) {
    tw_test::PortLock lock;
    tw_test::TempDir dir;
    tw_test::HeadlessStack stack(dir.path() / "audio", TW_SOURCE_DIR);
    ASSERT_TRUE(stack.up) << "the headless audio stack did not come up";
    const fs::path data = dir.path() / "data";
    constexpr int kMembers = 1000;
    constexpr int kInstances = 6;
    std::string members;
    for (int m = 0; m < kMembers; ++m) members += std::string(m ? "," : "") + R"({"def": "tiny"})";
    tw_test::write_text(data / "defs" / "synthdefs" / "tiny.json", kTiny);
    tw_test::write_text(data / "defs" / "graphdefs" / "wide.json",
                        R"({"name": "wide", "members": [)" + members + "]}");
    std::string boot;
    for (int i = 0; i < kInstances; ++i) boot += std::string(i ? "," : "") + R"({"graph": "wide"})";
    tw_test::write_text(data / "boot.json", "[" + boot + "]");

    tw_test::ProgramRun run(stack, {"--max-graph-children", "4096"}, data, dir.path());
    ASSERT_TRUE(run.started()) << run.log();
    std::pair<std::int32_t, std::int32_t> counts{-1, -1};
    for (int i = 0; i < 400; ++i) {
        counts = engine_counts(run.client);
        if (counts.first >= kInstances * kMembers) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(counts.first, kInstances * kMembers) << run.log();
    // The root and the instances' groups.
    EXPECT_EQ(counts.second, 1 + kInstances);
    // The tree shows the same: the instances below the root, each with its
    // members.
    const std::vector<std::int32_t> instances = children_of(run.client, 0);
    EXPECT_EQ(instances.size(), static_cast<std::size_t>(kInstances));
    for (std::int32_t id : {instances.front(), instances.back()}) {
        const osc::Message tree = ask(run.client, msg("/group_queryTree", id, 0));
        ASSERT_GE(tree.args.size(), 3u) << oscserver::debug_args(tree.args).substr(0, 200);
        EXPECT_EQ(tree.args[2], I(kMembers));
    }
    EXPECT_EQ(run.log().find("command FIFO full"), std::string::npos) << run.log();
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace

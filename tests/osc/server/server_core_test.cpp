// The server core over a real UDP socket: dispatch, replies, the loop's
// handling of bad input, engine feedback to the notify list, buffer-job
// results and "/server_sync".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

class ServerCore : public ::testing::Test {
  protected:
    ServerHarness h;
    UdpClient& client = h.client;
};

// ---- ClientId -----------------------------------------------------------------

TEST(ClientIdentity, EqualityFollowsVariantAndWholeAddress) {
    const ClientId a = ClientId::udp(SockAddr::loopback_v4(9000));
    const ClientId b = ClientId::udp(SockAddr::loopback_v4(9001));
    EXPECT_EQ(a, ClientId::udp(SockAddr::loopback_v4(9000)));
    EXPECT_NE(a, b);  // same host, other port: another client
    EXPECT_EQ(ClientId::ipc(), ClientId::ipc());
    EXPECT_NE(ClientId::tcp(1), ClientId::ws(1));
    EXPECT_NE(ClientId::tcp(1), ClientId::tcp(2));
    EXPECT_EQ(ClientId::ws(7), ClientId::ws(7));

    // An IPv4 and an IPv6 address never match, even for the mapped form.
    SockAddr v6 = SockAddr::parse("::ffff:127.0.0.1", 9000).value();
    EXPECT_TRUE(v6.v6);
    EXPECT_NE(a, ClientId::udp(v6));
    // The IPv6 flow information and scope id are part of the address.
    SockAddr v6b = v6;
    v6b.scope_id = 3;
    EXPECT_NE(ClientId::udp(v6), ClientId::udp(v6b));

    const std::vector<ClientId> list{ClientId::tcp(3), a, ClientId::ipc()};
    EXPECT_TRUE(contains(list, ClientId::udp(SockAddr::loopback_v4(9000))));
    EXPECT_TRUE(contains(list, ClientId::ipc()));
    EXPECT_FALSE(contains(list, b));
    EXPECT_FALSE(contains(list, ClientId::ws(3)));
}

TEST(ClientIdentity, SocketAddressesRoundTripThroughTheKernelForm) {
    for (const char* host : {"127.0.0.1", "0.0.0.0", "::1", "fe80::1"}) {
        SockAddr a = SockAddr::parse(host, 57110).value();
        sockaddr_storage ss{};
        const socklen_t len = a.to_sockaddr(ss);
        auto back = SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
        ASSERT_TRUE(back.has_value()) << host;
        EXPECT_EQ(*back, a) << host;
    }
    EXPECT_EQ(SockAddr::loopback_v4(9000).to_string(), "127.0.0.1:9000");
    EXPECT_EQ(SockAddr::parse("::1", 80).value().to_string(), "[::1]:80");
    EXPECT_FALSE(SockAddr::parse("not an address", 1).ok());
}

// ---- configuration ------------------------------------------------------------

TEST(ServerConfig, CeilingsAreClampedAndSlotsAreMadeOnce) {
    auto [eng, handle] =
        engine::engine_pair_full(2, 0, nullptr, 16, 16, 48000.0f, engine::Limits{64, 8, 8, 32});
    auto bound = OscServer::bind("127.0.0.1", 0, std::move(handle), 48000.0, 44100.0);
    ASSERT_TRUE(bound.ok()) << bound.error();
    OscServer& s = *bound.value();

    EXPECT_EQ(s.max_frame(), 16777216u);
    EXPECT_EQ(s.max_clients(), 64u);
    EXPECT_TRUE(s.error_log());
    EXPECT_EQ(s.udp_wait(), std::chrono::microseconds(100000));

    struct Case {
        std::uint64_t in, out;
    };
    for (Case c : {Case{1000, 65536}, Case{65536, 65536}, Case{65537, 65537}, Case{0, 65536},
                   Case{std::uint64_t{1} << 30, std::uint64_t{1} << 30},
                   Case{(std::uint64_t{1} << 30) + 1, std::uint64_t{1} << 30}, Case{~std::uint64_t{0}, std::uint64_t{1} << 30}}) {
        s.set_max_frame(c.in);
        EXPECT_EQ(s.max_frame(), c.out) << c.in;
    }
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{5, 5}}) {
        s.set_max_clients(c.in);
        EXPECT_EQ(s.max_clients(), c.out) << c.in;
    }

    s.set_max_clients(8);
    auto slots = s.client_slots();
    EXPECT_EQ(slots->max, 8u);
    EXPECT_EQ(slots->active.load(), 0u);
    s.set_max_clients(20);  // no longer changes the shared record
    EXPECT_EQ(s.client_slots().get(), slots.get());
    EXPECT_EQ(slots->max, 8u);

    auto local = s.local_addr();
    ASSERT_TRUE(local.ok());
    EXPECT_NE(local->port, 0);
    EXPECT_EQ(local->to_string().rfind("127.0.0.1:", 0), 0u);
    EXPECT_GE(s.mono_secs(), 0.0);
}

TEST(ServerConfig, BindFailuresAreReturned) {
    auto [eng1, h1] = engine::engine_pair_full(1, 0, nullptr, 8, 8, 48000.0f, engine::Limits{16, 4, 8, 32});
    auto first = OscServer::bind("127.0.0.1", 0, std::move(h1), 48000.0, 48000.0);
    ASSERT_TRUE(first.ok());
    const std::uint16_t port = first.value()->local_addr()->port;

    auto [eng2, h2] = engine::engine_pair_full(1, 0, nullptr, 8, 8, 48000.0f, engine::Limits{16, 4, 8, 32});
    auto second = OscServer::bind("127.0.0.1", port, std::move(h2), 48000.0, 48000.0);
    ASSERT_FALSE(second.ok());
    const std::string where = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(second.error(), "cannot bind UDP " + where + ": Address already in use");

    // The stream listeners name the address they could not take.
    auto tcp = first.value()->listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(tcp.ok()) << tcp.error();
    const std::string taken = tcp->to_string();
    auto again = first.value()->listen_tcp("127.0.0.1", tcp->port);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "cannot listen on TCP " + taken + ": Address already in use");
    auto ws = first.value()->listen_ws("127.0.0.1", tcp->port);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error(), "cannot listen on WebSocket " + taken + ": Address already in use");

    auto [eng3, h3] = engine::engine_pair_full(1, 0, nullptr, 8, 8, 48000.0f, engine::Limits{16, 4, 8, 32});
    EXPECT_FALSE(OscServer::bind("no such host", 0, std::move(h3), 48000.0, 48000.0).ok());
}

// ---- dispatch -----------------------------------------------------------------------

TEST_F(ServerCore, UnknownAddressesFail) {
    // Near misses of table entries and the quit address with more after it.
    for (const char* address : {"/bus_ge", "/bus_getRangeX", "/server_quitx", "/server_quit/", "/SERVER_QUIT",
                                "/", "/a", "/zzz", "/buffer_allo", "/ugen_queryX", "/bus_streamX", "/bus_ta",
                                "/graph_newX", "/midi_bindX", "/midi_ma", "/midi_unbind/"}) {
        auto r = client.call(msg(address, 1, "x"));
        ASSERT_TRUE(r.has_value()) << address;
        EXPECT_EQ(r->address, "/fail") << address;
        EXPECT_EQ(r->args, fail_args(address, "unknown command")) << address;
    }
    EXPECT_TRUE(client.sync().empty());
}

TEST_F(ServerCore, EveryCommandOfTheTableIsKnown) {
    // Without arguments each command answers what it answers (or nothing),
    // but never "unknown command": the table is sorted and complete.
    const char* table[] = {
        "/buffer_alloc",     "/buffer_allocRead",
        "/buffer_close",     "/buffer_export",
        "/buffer_free",      "/buffer_gen",
        "/buffer_get",       "/buffer_getRange",
        "/buffer_query",     "/buffer_read",
        "/buffer_write",     "/buffer_zero",
        "/bus_fill",         "/bus_get",
        "/bus_getRange",     "/bus_set",
        "/bus_setRange",     "/bus_stream",
        "/bus_tap",          "/bus_tapStream",
        "/clock_query",      "/def_free",
        "/def_load",         "/def_loadDir",
        "/def_query",        "/def_send",
        "/graph_new",        "/graph_newVoice",
        "/group_deepFree",   "/group_dumpGraph",
        "/group_freeAll",    "/group_head",
        "/group_name",       "/group_new",
        "/group_parallel",   "/group_query",
        "/group_queryTree",  "/group_sortMode",
        "/group_tail",       "/node_after",
        "/node_before",      "/node_fill",
        "/node_free",        "/node_map",
        "/node_mapAudio",    "/node_mapAudioRange",
        "/node_mapRange",    "/node_order",
        "/node_query",       "/node_run",
        "/node_set",         "/node_setRange",
        "/node_trace",       "/node_ugenCmd",
        "/sched_at",         "/sched_atTransport",
        "/sched_clear",      "/server_cmd",
        "/server_dumpOsc",   "/server_errorMode",
        "/server_notify",    "/server_query",
        "/server_status",    "/server_sync",
        "/server_verbosity", "/synth_forgetId",
        "/synth_get",        "/synth_getRange",
        "/synth_new",        "/transport_group",
        "/transport_locate", "/transport_play",
        "/transport_query",  "/transport_set",
        "/transport_stop",   "/ugen_query",
    };
    ASSERT_EQ(std::size(table), 76u);
    for (const char* address : table) {
        client.send(msg(address));
        for (const osc::Message& m : client.sync()) {
            EXPECT_FALSE(m.address == "/fail" && m.args.size() == 2 && m.args[1] == S("unknown command"))
                << address;
        }
    }
    // "/server_errorMode" without its argument turned nothing off.
    client.send(msg("/server_errorMode", 1));
}

TEST_F(ServerCore, ServerQuitAnswersDoneAndEndsRun) {
    auto r = client.call(msg("/server_quit", 1, "extra", 2.5f));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address, "/done");
    EXPECT_EQ(r->args, (std::vector<Value>{S("/server_quit")}));
    ASSERT_TRUE(h.wait_stopped());
    EXPECT_TRUE(h.run_ok());
    // Nothing answers any more.
    client.send(msg("/server_sync", 1));
    EXPECT_TRUE(client.silent(200ms));
}

TEST_F(ServerCore, NodeQueryRepliesPerIdAndStopsAtTheFirstBadArgument) {
    client.send(msg("/node_query", 1000, 2000));
    auto before = client.sync();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].address, "/node_query.reply");
    EXPECT_EQ(before[0].args, (std::vector<Value>{I(1000), I(-1), I(-1), I(-1), I(-1)}));
    EXPECT_EQ(before[1].args, (std::vector<Value>{I(2000), I(-1), I(-1), I(-1), I(-1)}));

    client.send(msg("/node_query", 0, "x", 1000));
    before = client.sync();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].address, "/node_query.reply");
    EXPECT_EQ(before[0].args, (std::vector<Value>{I(0), I(-1), I(-1), I(-1), I(1), I(-1), I(-1), S("")}));
    EXPECT_EQ(before[1].address, "/fail");
    EXPECT_EQ(before[1].args, fail_args("/node_query", "expected an integer as argument 2, got a string"));

    client.send(msg("/node_query"));
    EXPECT_TRUE(client.sync().empty());

    // Replies show what was translated, before the engine has run it.
    client.send(msg("/group_new", 1500, 0, 0, "drums"));
    client.send(msg("/node_query", 1500, 0));
    before = client.sync();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].args,
              (std::vector<Value>{I(1500), I(0), I(-1), I(-1), I(1), I(-1), I(-1), S("drums")}));
    EXPECT_EQ(before[1].args, (std::vector<Value>{I(0), I(-1), I(-1), I(-1), I(1), I(1500), I(1500), S("")}));
}

TEST_F(ServerCore, TranslatorErrorsAreAnsweredWithTheAddress) {
    struct Case {
        osc::Message m;
        const char* text;
    };
    const Case cases[] = {
        {msg("/synth_new", "default"), "expected: name, id, addAction, targetID"},
        {msg("/synth_new", "default", 0, 0, 0), "node ID must be positive or -1"},
        {msg("/node_run", 0), "expected int (nodeID, flag) pairs"},
        {msg("/group_new", 5, 9, 0), "add action must be 0-4"},
    };
    for (const Case& c : cases) {
        client.send(c.m);
        auto before = client.sync();
        ASSERT_EQ(before.size(), 1u) << c.m.address;
        EXPECT_EQ(before[0].address, "/fail");
        EXPECT_EQ(before[0].args, fail_args(c.m.address.c_str(), c.text));
    }
}

// ---- bad input ------------------------------------------------------------------------

TEST_F(ServerCore, MalformedPacketsAreDroppedWithoutReplyAndTheServerGoesOn) {
    const std::vector<std::vector<std::uint8_t>> bad = {
        {'x', 'y', 'z'},                                       // not an address
        {'/', 'a', 'b', 'c'},                                  // address without its terminator
        {'/', 'a', 0, 0, 'i', 0, 0, 0},                        // type tags without the comma
        {'/', 'a', 0, 0, ',', 'i', 0, 0, 0, 0},                // integer cut short
        {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0},          // bundle header cut short
        {'/', 'a', 0, 0, ',', 's', 0, 0, 'a', 'b', 'c', 'd'},  // string without terminator
    };
    for (const auto& bytes : bad) {
        client.send_raw(bytes);
        EXPECT_TRUE(client.silent(100ms));
    }
    EXPECT_TRUE(client.sync(5).empty());
    EXPECT_FALSE(h.stopped());
}

TEST_F(ServerCore, EmptyDatagramIsSilent) {
    for (int i = 0; i < 3; ++i) client.send_raw(std::span<const std::uint8_t>());
    EXPECT_TRUE(client.silent(200ms));
    EXPECT_TRUE(client.sync(6).empty());
}

TEST_F(ServerCore, StrayBytesAfterAMessageAreIgnored) {
    auto bytes = osc::encode_message(msg("/node_query", 1000));
    for (std::uint8_t b : {1, 2, 3, 4, 5}) bytes.push_back(b);
    client.send_raw(bytes);
    auto r = client.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address, "/node_query.reply");
    EXPECT_EQ(r->args[0], I(1000));
}

// ---- error mode ---------------------------------------------------------------------------

TEST_F(ServerCore, ErrorModeArgumentErrors) {
    struct Case {
        osc::Message m;
        const char* text;
    };
    const Case cases[] = {
        {msg("/server_errorMode"), "expected an integer as argument 1, message ended"},
        {msg("/server_errorMode", "x"), "expected an integer as argument 1, got a string"},
        {msg("/server_errorMode", 1.0f), "expected an integer as argument 1, got a float"},
        {msg("/server_errorMode", true), "expected an integer as argument 1, got a boolean"},
    };
    for (const Case& c : cases) {
        client.send(c.m);
        auto before = client.sync();
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before[0].args, fail_args("/server_errorMode", c.text));
    }
    // Success answers nothing.
    client.send(msg("/server_errorMode", 0));
    client.send(msg("/server_errorMode", 1));
    EXPECT_TRUE(client.sync().empty());
}

using tw_test::StderrCapture;

TEST_F(ServerCore, ErrorModeOffSuppressesTheFailureLogLineButNotTheReply) {
    logging::reset_for_tests();
    StderrCapture capture;
    logging::init(0);

    auto r = client.call(msg("/nope_logged"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->args, fail_args("/nope_logged", "unknown command"));

    client.send(msg("/server_errorMode", 0));
    r = client.call(msg("/nope_quiet"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->args, fail_args("/nope_quiet", "unknown command"));

    client.send(msg("/server_errorMode", 1));
    // Failure lines are rate-limited: the next is written at once when a
    // second has passed since the last one.
    std::this_thread::sleep_for(1100ms);
    r = client.call(msg("/nope_again"));
    ASSERT_TRUE(r.has_value());
    client.sync();
    h.shutdown();  // nothing logs while the logger is taken down

    const std::string text = capture.finish();
    logging::reset_for_tests();
    EXPECT_NE(text.find("FAILURE /nope_logged: unknown command"), std::string::npos) << text;
    EXPECT_EQ(text.find("/nope_quiet"), std::string::npos) << text;
    EXPECT_NE(text.find("FAILURE /nope_again: unknown command"), std::string::npos) << text;
}

// ---- engine feedback -------------------------------------------------------------------------

// A second client, registered for notifications, beside the default one.
class ServerNotify : public ServerCore {
  protected:
    void SetUp() override {
        watcher = h.new_client();
        watcher->send(msg("/server_notify", 1));
        auto r = watcher->recv();
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->address, "/done");
        ASSERT_EQ(r->args.at(0), S("/server_notify"));
    }
    std::unique_ptr<UdpClient> watcher;
};

TEST_F(ServerNotify, NodeEventsReachNotifiedClientsInOrderAndNobodyElse) {
    client.send(msg("/synth_new", "default", 1000, 0, 0));
    client.sync();
    auto start = watcher->recv_until("/node_start");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->args, (std::vector<Value>{I(1000), I(0), I(-1), I(-1), I(0), S("")}));

    client.send(msg("/group_new", 2000, 1, 0, "drums"));
    client.send(msg("/node_free", 1000));
    auto a = watcher->recv();
    auto b = watcher->recv();
    ASSERT_TRUE(a && b);
    // Events follow the order of the commands: the group starts, then the
    // synth ends.
    EXPECT_EQ(a->address, "/node_start");
    EXPECT_EQ(a->args, (std::vector<Value>{I(2000), I(0), I(-1), I(-1), I(1), S("drums")}));
    EXPECT_EQ(b->address, "/node_end");
    EXPECT_EQ(b->args, (std::vector<Value>{I(1000), I(0), I(-1), I(-1), I(0), S("")}));

    // A freed named group carries the name the mirror kept.
    client.send(msg("/node_free", 2000));
    auto end = watcher->recv_until("/node_end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->args, (std::vector<Value>{I(2000), I(0), I(-1), I(-1), I(1), S("drums")}));

    // The sender is not on the list and heard nothing of it.
    EXPECT_TRUE(client.sync().empty());
}

TEST_F(ServerNotify, RefusedNodesAreReportedToTheNotifyListOnly) {
    client.send(msg("/synth_new", "default", 1000, 0, 0));
    ASSERT_TRUE(watcher->recv_until("/node_start").has_value());

    // The same id again: the translator lets it through, the engine refuses it.
    client.send(msg("/synth_new", "default", 1000, 0, 0));
    auto f = watcher->recv_until("/fail");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->args, (std::vector<Value>{
                           S("/synth_new"),
                           S("engine rejected node 1000: duplicate ID, bad target or full table"), I(1000)}));
    // A group is reported under its own command's address.
    client.send(msg("/group_new", 1000, 0, 0));
    f = watcher->recv_until("/fail");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->args, (std::vector<Value>{
                           S("/group_new"),
                           S("engine rejected node 1000: duplicate ID, bad target or full table"), I(1000)}));
    // The sender, not on the list, hears nothing.
    EXPECT_TRUE(client.sync().empty());
    // The running node is untouched.
    client.send(msg("/node_query", 1000));
    auto q = client.recv();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args.at(0), I(1000));
}

// Engine feedback is collected after every packet and on every receive
// time-out; nothing wakes the server when the engine posts an event. This
// waits for `address` while nudging the loop with syncs of its own.
std::optional<osc::Message> nudge_until(const UdpClient& c, std::string_view address) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
        auto m = c.recv(5ms);
        if (!m) {
            c.send(msg("/server_sync", -99));
            continue;
        }
        if (m->address == address) return m;
    }
    return std::nullopt;
}

TEST(ServerAutoIds, AutomaticIdsComeBackWhenTheirNodesEnd) {
    // 16 nodes: the automatic range holds 32 ids.
    HarnessOptions opts;
    opts.limits = engine::Limits{16, 16, 64, 32};
    ServerHarness h(opts);
    UdpClient& c = h.client;
    c.send(msg("/server_notify", 1));
    ASSERT_TRUE(c.recv_until("/done").has_value());

    // Twice the range: every automatic id handed out must be free again.
    for (int i = 0; i < 64; ++i) {
        c.send(msg("/synth_new", "default", -1, 0, 0));
        auto s = nudge_until(c, "/node_start");
        ASSERT_TRUE(s.has_value()) << i;
        const std::int32_t id = std::get<std::int32_t>(s->args.at(0));
        EXPECT_GE(id, 1000 + 4 * 16);
        EXPECT_LT(id, 1000 + 6 * 16);
        c.send(msg("/node_free", id));
        ASSERT_TRUE(nudge_until(c, "/node_end").has_value()) << i;
    }
    c.send(msg("/synth_new", "default", -1, 0, 0));
    EXPECT_TRUE(nudge_until(c, "/node_start").has_value());
}

// A node id freed and taken again before the engine reports the free: the
// late report of the old synth leaves the new node (and a group that took
// the id) known to the server.
TEST(ServerNodeIds, AnIdReusedBeforeTheFreeIsReportedStaysKnown) {
    ServerHarness h;
    UdpClient& c = h.client;
    c.send(msg("/server_notify", 1));
    ASSERT_TRUE(c.recv_until("/done").has_value());
    for (const bool as_group : {false, true}) {
        SCOPED_TRACE(as_group ? "group" : "synth");
        const std::int32_t id = as_group ? 1200 : 1100;
        c.send(msg("/synth_new", "default", id, 0, 0));
        ASSERT_TRUE(nudge_until(c, "/node_start").has_value());
        h.pause_clock();
        c.send(msg("/node_free", id));
        if (as_group)
            c.send(msg("/group_new", id, 0, 0));
        else
            c.send(msg("/synth_new", "default", id, 0, 0, "freq", 220.0f));
        (void)c.sync();
        h.resume_clock();
        ASSERT_TRUE(nudge_until(c, "/node_end").has_value());
        ASSERT_TRUE(nudge_until(c, "/node_start").has_value());
        // Let the server take the old synth back from the engine.
        (void)c.call(msg("/server_status"));
        std::this_thread::sleep_for(50ms);
        (void)c.call(msg("/server_status"));

        // A status reply that came late on a loaded machine is passed over.
        c.send(msg("/node_query", id));
        auto q = c.recv_until("/node_query.reply");
        ASSERT_TRUE(q.has_value());
        ASSERT_GE(q->args.size(), 5u);
        EXPECT_EQ(q->args[1], I(0)) << "the new node is still in the root group";
        if (!as_group) {
            c.send(msg("/node_set", id, "freq", 330.0f));
            EXPECT_TRUE(c.sync().empty()) << "controls of the new synth are still found by name";
        }
        c.send(msg("/node_free", id));
        ASSERT_TRUE(nudge_until(c, "/node_end").has_value());
    }
}

// A node the engine refuses because its table is full never ran: the server
// forgets what it noted for it, so the id can be used again with another
// definition, whose controls are then found by name.
TEST(ServerNodeIds, ANodeRefusedForAFullTableIsForgotten) {
    HarnessOptions opts;
    opts.limits = engine::Limits{4, 16, 64, 32};  // the root and three nodes
    ServerHarness h(opts);
    UdpClient& c = h.client;
    c.send(msg("/server_notify", 1));
    ASSERT_TRUE(c.recv_until("/done").has_value());
    c.send(msg(
        "/def_send", "synth",
        R"({"name": "beep", "controls": [{"name": "x", "default": 1}], "ugens": [{"kind": "Sine", "inputs": [{"control": 0}]}]})"));
    (void)c.sync();
    for (std::int32_t id : {1001, 1002, 1003}) c.send(msg("/synth_new", "default", id, 0, 0));
    c.send(msg("/synth_new", "beep", 1004, 0, 0));
    auto refused = nudge_until(c, "/fail");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->args.at(2), I(1004));
    (void)c.sync();

    auto q = c.call(msg("/node_query", 1004));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args, (std::vector<Value>{I(1004), I(-1), I(-1), I(-1), I(-1)})) << "never ran";

    // Replacing on the full table is refused too, and the target stays.
    c.send(msg("/synth_new", "default", 1005, 4, 1002));
    refused = nudge_until(c, "/fail");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->args.at(2), I(1005));
    c.send(msg("/node_query", 1002));
    std::optional<osc::Message> target;
    for (osc::Message& m : c.sync())
        if (m.address == "/node_query.reply") target = std::move(m);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->args.at(1), I(0)) << "1002 is still in the root group";

    c.send(msg("/node_free", 1001));
    c.send(msg("/synth_new", "default", 1004, 0, 0));
    ASSERT_TRUE(nudge_until(c, "/node_start").has_value());
    c.send(msg("/node_set", 1004, "freq", 220.0f));
    auto got = c.call(msg("/synth_get", 1004, "freq"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<Value>{I(1004), I(0), Value(220.0f)}));
}

// A group the engine frees on its own (a synth's done action 14 frees its
// enclosing group) leaves the server's tree as well, and its end
// notification carries its name.
TEST(ServerNodeIds, AGroupFreedByADoneActionLeavesTheTree) {
    ServerHarness h;
    UdpClient& c = h.client;
    c.send(msg("/server_notify", 1));
    ASSERT_TRUE(c.recv_until("/done").has_value());
    c.send(msg(
        "/def_send", "synth",
        R"({"name": "brief", "ugens": [{"kind": "Line", "inputs": [{"const": 0}, {"const": 1}, {"const": 0.01}, {"const": 14}]}]})"));
    (void)c.sync();
    c.send(msg("/group_new", 100, 0, 0, "g"));
    c.send(msg("/synth_new", "brief", 1100, 0, 100));
    std::optional<osc::Message> end;
    for (int i = 0; i < 3 && !(end && end->args.at(0) == I(100)); ++i) end = nudge_until(c, "/node_end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->args, (std::vector<Value>{I(100), I(0), I(-1), I(-1), I(1), S("g")}));
    c.send(msg("/node_query", 100));
    std::optional<osc::Message> q;
    for (osc::Message& m : c.sync())
        if (m.address == "/node_query.reply") q = std::move(m);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args, (std::vector<Value>{I(100), I(-1), I(-1), I(-1), I(-1)}));
    // The id is free for a new group.
    c.send(msg("/group_new", 100, 0, 0));
    EXPECT_TRUE(nudge_until(c, "/node_start").has_value());
}

// The engine frees nodes while the server collects what it handed back: the
// end of every named group is told with its name, however the two threads
// meet. Sixty-four groups end one block or two apart while a sync keeps the
// server collecting, so many of those meetings fall mid-block.
TEST(ServerNodeIds, EveryGroupFreedByADoneActionIsToldWithItsName) {
    ServerHarness h;
    UdpClient& c = h.client;
    c.send(msg("/server_notify", 1));
    ASSERT_TRUE(c.recv_until("/done").has_value());
    c.send(msg("/def_send", "synth",
               R"({"name": "brief", "controls": [{"name": "dur", "default": 0.01}],
                   "ugens": [{"kind": "Line", "inputs": [{"const": 0}, {"const": 1}, {"control": 0}, {"const": 14}]}]})"));
    (void)c.sync();
    constexpr int kGroups = 64;
    for (int k = 0; k < kGroups; ++k) {
        c.send(msg("/group_new", 200 + k, 0, 0, "g" + std::to_string(k)));
        c.send(
            msg("/synth_new", "brief", 2000 + k, 0, 200 + k, "dur", 0.01f + 0.002f * static_cast<float>(k)));
    }
    std::map<std::int32_t, osc::Message> ends;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ends.size() < kGroups && std::chrono::steady_clock::now() < deadline) {
        c.send(msg("/server_sync", -99));
        auto m = c.recv(2ms);
        if (m && m->address == "/node_end" && m->args.size() == 6 && m->args[4] == I(1))
            ends.emplace(std::get<std::int32_t>(m->args[0]), std::move(*m));
    }
    ASSERT_EQ(ends.size(), static_cast<std::size_t>(kGroups));
    for (int k = 0; k < kGroups; ++k) {
        const auto it = ends.find(200 + k);
        ASSERT_NE(it, ends.end()) << k;
        EXPECT_EQ(it->second.args,
                  (std::vector<Value>{I(200 + k), I(0), I(-1), I(-1), I(1), S("g" + std::to_string(k))}));
    }
    // None of them is left in the server's tree.
    for (int k = 0; k < kGroups; ++k) c.send(msg("/node_query", 200 + k));
    int answered = 0;
    for (osc::Message& m : c.sync()) {
        if (m.address != "/node_query.reply") continue;
        ++answered;
        EXPECT_EQ(m.args.at(1), I(-1))
            << "group " << std::get<std::int32_t>(m.args.at(0)) << " is still in the tree";
    }
    EXPECT_EQ(answered, kGroups);
}

// ---- buffer jobs and sync --------------------------------------------------------------------

TEST_F(ServerCore, SyncWithNothingOutstandingIsAnsweredAtOnce) {
    auto r = client.call(msg("/server_sync", 7));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address, "/server_sync.reply");
    EXPECT_EQ(r->args, (std::vector<Value>{I(7)}));
    // Further arguments are ignored.
    r = client.call(msg("/server_sync", 8, "x"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->args, (std::vector<Value>{I(8)}));
}

TEST_F(ServerCore, SyncWithoutAnIntIdFails) {
    for (const osc::Message& m : {msg("/server_sync"), msg("/server_sync", 7.0f), msg("/server_sync", "7"),
                                  msg("/server_sync", std::int64_t{7})}) {
        auto r = client.call(m);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->address, "/fail");
        EXPECT_EQ(r->args, fail_args("/server_sync", "expected an int id"));
    }
}

TEST_F(ServerCore, SyncsWaitForBufferJobsAndKeepTheirOrder) {
    client.send(msg("/buffer_alloc", 0, 4096, 2));
    client.send(msg("/server_sync", 1));
    client.send(msg("/server_sync", 2));
    std::vector<osc::Message> got;
    for (int i = 0; i < 3; ++i) {
        auto m = client.recv();
        ASSERT_TRUE(m.has_value());
        got.push_back(*m);
    }
    EXPECT_EQ(got[0].address, "/done");
    EXPECT_EQ(got[0].args, (std::vector<Value>{S("/buffer_alloc"), I(0)}));
    EXPECT_EQ(got[1].args, (std::vector<Value>{I(1)}));
    EXPECT_EQ(got[2].args, (std::vector<Value>{I(2)}));

    // A failing job is answered "/fail" and still counts for the sync.
    client.send(msg("/buffer_allocRead", 1, "/nonexistent/tarnweave/none.wav"));
    auto before = client.sync(3);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].address, "/fail");
    EXPECT_EQ(before[0].args.at(0), S("/buffer_allocRead"));

    // Freeing answers "/done" with the address and the number.
    client.send(msg("/buffer_free", 0));
    before = client.sync(4);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].args, (std::vector<Value>{S("/buffer_free"), I(0)}));
}

TEST_F(ServerCore, FullCommandRingFailsTranslatedCommands) {
    h.pause_clock();
    client.send(overfull_node_run());
    auto before = client.sync(1);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].args, fail_args("/node_run", "command FIFO full"));

    client.send(msg("/synth_new", "default", 1000, 0, 0));
    before = client.sync(2);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].args, fail_args("/synth_new", "command FIFO full"));
    // One the translator refuses sends nothing and answers its own text.
    client.send(msg("/synth_new", "no_such_def", 1001, 0, 0));
    before = client.sync(3);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].args.at(1), S("command FIFO full"));
    h.resume_clock();
}

// A graph instance is three engine commands (its group, then two members).
// With room for one, the message is refused whole: neither the mirror nor
// the engine gets a group without its members, and the same message goes
// through once the engine has drained the ring.
TEST_F(ServerCore, FullCommandRingRefusesAMessageWhole) {
    auto sent =
        client.call(msg("/def_send", "graph", R"({"name": "duo", "members": [{"def": "default"}, {"def": "default"}]})"));
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->address, "/done") << oscserver::debug_args(sent->args);
    h.pause_clock();
    osc::Message fill = msg("/node_run");
    for (int i = 0; i < 1023; ++i) {
        fill.args.push_back(I(0));
        fill.args.push_back(I(1));
    }
    client.send(fill);
    client.send(msg("/graph_new", "duo", 100, 0, 0));
    client.send(msg("/node_query", 100));
    auto got = client.sync(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].args, fail_args("/graph_new", "command FIFO full"));
    EXPECT_EQ(got[1].args, (std::vector<Value>{I(100), I(-1), I(-1), I(-1), I(-1)}));
    h.resume_clock();

    // The engine drains the ring over a few blocks; until then the same
    // message is refused whole again.
    for (int tries = 0; tries < 100; ++tries) {
        client.send(msg("/graph_new", "duo", 100, 0, 0));
        client.send(msg("/group_queryTree", 100, 0));
        got = client.sync(3);
        if (got.size() != 2 || got[0].address != "/fail") break;
        EXPECT_EQ(got[0].args, fail_args("/graph_new", "command FIFO full"));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(got.size(), 1u) << got[0].address << " " << oscserver::debug_args(got[0].args);
    ASSERT_GE(got[0].args.size(), 3u);
    EXPECT_EQ(got[0].args[1], I(100));
    EXPECT_EQ(got[0].args[2], I(2)) << "the instance has both members";
}

// ---- a message is applied whole or not at all ----------------------------------------------

// "many": controls c0 .. c{n-1}, control i starting at i; it writes c0 to
// control bus 60.
std::string many_controls_def(int n) {
    std::string controls;
    for (int i = 0; i < n; ++i)
        controls += (i ? "," : "") + std::string(R"({"name": "c)") + std::to_string(i) + R"(", "default": )" +
                    std::to_string(i) + "}";
    return R"({"name": "many", "controls": [)" + controls +
           R"(], "ugens": [{"kind": "OutCtl", "inputs": [{"const": 60}, {"control": 0}]}]})";
}

// "band": `members` synths of "many", and the port "all" that reaches
// controls c0 .. c3 of each of them.
std::string band_graph_def(int members) {
    std::string list;
    std::string targets;
    for (int m = 0; m < members; ++m) {
        list += std::string(m ? "," : "") + R"(["many"])";
        for (int c = 0; c < 4; ++c)
            targets += std::string(m || c ? "," : "") + "[" + std::to_string(m) + R"(, "c)" + std::to_string(c) + "\"]";
    }
    return R"({"name": "band", "members": [)" + list + R"(], "surface": {"all": [)" + targets + "]}}";
}

// What the server shows of the nodes a message may touch: "/node_query" of
// each id and "/synth_getRange" of each synth's first `controls` controls.
std::vector<osc::Message> shown(const UdpClient& c, const std::vector<std::int32_t>& nodes,
                                const std::vector<std::int32_t>& synths, std::int32_t controls) {
    for (std::int32_t id : nodes) c.send(msg("/node_query", id));
    for (std::int32_t id : synths) c.send(msg("/synth_getRange", id, 0, controls));
    return c.sync(77);
}

void send_def(const UdpClient& c, const std::string& family, const std::string& json) {
    const auto r = c.call(msg("/def_send", family, json));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->address, "/done") << debug_args(r->args);
}

// With the engine clock held and the command ring nearly full, each message
// below would fit the empty ring but not the room left in it: it is refused
// with "command FIFO full", and the mirror, the id tables and the registries
// are as they were before it. Once the engine has taken the ring, the same
// messages go through, with the same ids, once each.
TEST_F(ServerCore, AMessageTheRingHasNoRoomForChangesNothing) {
    constexpr int kControls = 128;
    constexpr int kMembers = 30;  // 31 commands; the port reaches 120 controls
    constexpr int kGroups = 20;   // in one "/group_new" after a named one: 21 commands
    constexpr std::int32_t kFirstAutoId = 1000 + 4 * 256;
    send_def(client, "synth", many_controls_def(kControls));
    send_def(client, "graph", band_graph_def(kMembers));
    client.send(msg("/synth_new", "many", 1001, 0, 0));
    client.send(msg("/graph_new", "band", 1500, 1, 0));
    const auto band = client.call(msg("/node_query", 1500));
    ASSERT_TRUE(band.has_value());
    ASSERT_EQ(band->args.size(), 8u) << debug_args(band->args);
    const std::int32_t head = std::get<std::int32_t>(band->args[5]);
    const std::int32_t tail = std::get<std::int32_t>(band->args[6]);
    ASSERT_EQ(head, kFirstAutoId);
    const std::vector<std::int32_t> nodes{0, 1001, 1500, 1600, 1700, head, tail};
    const std::vector<std::int32_t> synths{1001, head, tail};

    osc::Message set_range = msg("/node_setRange", 1001, 0, 100);
    for (int i = 0; i < 100; ++i) set_range.args.push_back(Value(0.25f));
    osc::Message groups = msg("/group_new", 1700, 0, 0, "g1700");
    for (int i = 1; i <= kGroups; ++i) {
        groups.args.push_back(I(1700 + i));
        groups.args.push_back(I(1));
        groups.args.push_back(I(1700));
    }
    const osc::Message cases[] = {
        msg("/graph_new", "band", 1600, 1, 0),
        msg("/graph_new", "band", -1, 0, 0, "all", 7.0f),
        msg("/node_fill", 1001, 0, 100, 0.5f),
        set_range,
        msg("/node_set", 1500, "all", 0.75f),
        msg("/node_set", 0, "c5", 9.0f),  // the root group: every synth below it
        groups,
    };

    // The blocks since the last command have taken the ring; then 1004 of
    // its 1024 places are filled while the clock is held.
    ASSERT_TRUE(client.sync(1).empty());
    ASSERT_TRUE(h.wait_blocks(h.blocks() + 2));
    h.pause_clock();
    osc::Message fill = msg("/node_run");
    for (int i = 0; i < 1004; ++i) {
        fill.args.push_back(I(0));
        fill.args.push_back(I(1));
    }
    client.send(fill);
    ASSERT_TRUE(client.sync(2).empty()) << "the filling message fits";

    const auto before = shown(client, nodes, synths, kControls);
    ASSERT_EQ(before.size(), nodes.size() + synths.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const osc::Message& m = cases[i];
        SCOPED_TRACE(m.address + " (case " + std::to_string(i) + ")");
        const auto r = client.call(m);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->args, fail_args(m.address.c_str(), "command FIFO full"));
        EXPECT_EQ(shown(client, nodes, synths, kControls), before);
    }
    h.resume_clock();

    // Each goes through once the ring has room again. The members of the
    // two instances take the automatic ids after the first instance's, and
    // the instance made with an automatic id the next one: the refused
    // messages gave back every id they had taken.
    ASSERT_TRUE(h.wait_blocks(h.blocks() + 2));
    for (const osc::Message& m : cases) {
        client.send(m);
        EXPECT_TRUE(client.sync(3).empty()) << m.address;
    }
    const auto second = client.call(msg("/node_query", 1600));
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->args.size(), 8u) << debug_args(second->args);
    EXPECT_EQ(second->args[5], I(kFirstAutoId + kMembers));
    const std::int32_t instance = kFirstAutoId + 2 * kMembers;
    const auto made = client.call(msg("/node_query", instance));
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->args.size(), 8u) << "the automatic instance: " << debug_args(made->args);
    EXPECT_EQ(made->args[1], I(0));
    EXPECT_EQ(made->args[5], I(instance + 1));
    for (const auto& [group, children] : {std::pair{1600, kMembers}, std::pair{1700, kGroups}}) {
        const auto tree = client.call(msg("/group_queryTree", group, 0));
        ASSERT_TRUE(tree.has_value());
        ASSERT_GE(tree->args.size(), 3u);
        EXPECT_EQ(tree->args[2], I(children)) << group;
    }
    EXPECT_NE(shown(client, nodes, synths, kControls), before);
}

// A message that fails part way, in the translator, leaves nothing of its
// earlier items behind either: the engine never got their commands.
TEST_F(ServerCore, AMessageThatFailsPartWayChangesNothing) {
    send_def(client, "synth", many_controls_def(8));
    client.send(msg("/synth_new", "many", 1001, 0, 0));
    const std::vector<std::int32_t> nodes{0, 1001, 1600, 1601};
    const auto before = shown(client, nodes, {1001}, 8);
    const osc::Message cases[] = {
        msg("/node_fill", 1001, 0, 4, 0.5f, "nonesuch", 1, 0.5f),
        msg("/node_setRange", 1001, 0, 2, 0.5f, 0.5f, 4, 1, "x"),
        msg("/group_new", 1600, 0, 0, 1601, 0, 0, 1602),
    };
    for (const osc::Message& m : cases) {
        SCOPED_TRACE(m.address);
        const auto r = client.call(m);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->address, "/fail");
        EXPECT_EQ(shown(client, nodes, {1001}, 8), before);
    }
    // The ids are free: the groups go through whole.
    client.send(msg("/group_new", 1600, 0, 0, 1601, 0, 0));
    EXPECT_TRUE(client.sync(5).empty());
    EXPECT_NE(shown(client, nodes, {1001}, 8), before);
}

TEST_F(ServerCore, FinishedBufferJobWaitsForRoomInTheCommandRing) {
    h.pause_clock();
    client.send(overfull_node_run());
    ASSERT_EQ(client.sync(1).size(), 1u);  // "command FIFO full": the ring is full

    // The job finishes, but its buffer cannot reach the engine yet: no
    // "/done", no "/fail", and a sync sent after it waits.
    client.send(msg("/buffer_alloc", 3, 512, 1));
    client.send(msg("/server_sync", 9));
    EXPECT_TRUE(client.silent(400ms));

    // Once the engine runs, the install is pushed: "/done", then the sync.
    h.resume_clock();
    auto done = client.recv(3000ms);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->address, "/done");
    EXPECT_EQ(done->args, (std::vector<Value>{S("/buffer_alloc"), I(3)}));
    auto sync = client.recv(3000ms);
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(sync->address, "/server_sync.reply");
    EXPECT_EQ(sync->args, (std::vector<Value>{I(9)}));

    // The translator and the engine agree: the slot holds a 512-frame buffer.
    client.send(msg("/buffer_query", 3));
    auto q = client.recv_until("/buffer_query.reply");
    ASSERT_TRUE(q.has_value());
    ASSERT_GE(q->args.size(), 2u);
    EXPECT_EQ(q->args[0], I(3));
    EXPECT_EQ(q->args[1], I(512));
}

}  // namespace
}  // namespace tarnweave::oscserver

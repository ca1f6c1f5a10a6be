// Client streams through the real server: "/bus_stream", "/bus_tap" and
// "/bus_tapStream" over UDP, TCP and WebSocket on 127.0.0.1, with an
// in-memory shared segment whose bus-to-tap table shows the routes the
// engine applied. Covers the refusals, replacing and cancelling, the limits
// per subscription, taps shared by clients and counted, and the pruning of
// the streams of connections that close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/osc/server/fixture.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/ws_client.hpp"  // first: it orders <utility> before Asio

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::size_t kAudioBuses = 16;
constexpr std::size_t kTaps = 3;
constexpr std::size_t kTapFrames = 32768;

// `count` consecutive int arguments from `first`.
Values ints(std::int32_t first, std::int32_t count) {
    Values v;
    for (std::int32_t k = 0; k < count; ++k) v.push_back(I(first + k));
    return v;
}

Values join(Values a, const Values& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Waits (generously) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The bus of a "/bus_tapStream.reply" and its sample count, after checking
// its shape (bus, write position, blob of whole floats).
struct Snapshot {
    std::int32_t bus = -1;
    std::size_t frames = 0;
};
Snapshot snapshot(const osc::Message& m) {
    EXPECT_EQ(m.address, "/bus_tapStream.reply");
    const auto* bus = m.args.size() == 3 ? std::get_if<std::int32_t>(&m.args[0]) : nullptr;
    const auto* pos = m.args.size() == 3 ? std::get_if<std::int64_t>(&m.args[1]) : nullptr;
    const auto* blob = m.args.size() == 3 ? std::get_if<osc::Blob>(&m.args[2]) : nullptr;
    EXPECT_TRUE(bus && pos && blob) << debug_args(m.args);
    if (!bus || !pos || !blob) return {};
    EXPECT_EQ(blob->bytes.size() % 4, 0u);
    EXPECT_GE(static_cast<std::size_t>(*pos), blob->bytes.size() / 4);
    return {*bus, blob->bytes.size() / 4};
}

// A server with a segment of three taps, listening on TCP and WebSocket too.
class Streams : public ::testing::Test {
  protected:
    Streams() : segment(engine::Segment::in_memory_full(64, kTaps, kTapFrames)), h(options()) {}

    HarnessOptions options() {
        HarnessOptions o;
        o.audio_buses = kAudioBuses;
        o.control_buses = 64;
        o.segment = segment;
        o.configure = [this](OscServer& s) {
            auto tcp = s.listen_tcp("127.0.0.1", 0);
            auto ws = s.listen_ws("127.0.0.1", 0);
            if (!tcp || !ws) throw std::runtime_error("listeners failed");
            tcp_port = tcp->port;
            ws_port = ws->port;
        };
        return o;
    }

    // The tap the engine routes `bus` into, or -1.
    [[nodiscard]] std::int32_t route(std::int32_t bus) const {
        return std::atomic_ref<std::int32_t>(segment->bus_tap_table()[bus]).load(std::memory_order_relaxed);
    }
    // Every audio bus the engine routes, with its tap.
    [[nodiscard]] std::vector<std::pair<std::int32_t, std::int32_t>> routes() const {
        std::vector<std::pair<std::int32_t, std::int32_t>> out;
        for (std::int32_t b = 0; b < static_cast<std::int32_t>(kAudioBuses); ++b)
            if (route(b) >= 0) out.emplace_back(b, route(b));
        return out;
    }
    // Routes are applied at the start of a block: after a few blocks every
    // command sent so far has been.
    void settle() const {
        const std::uint64_t b = h.blocks();
        ASSERT_TRUE(eventually([&] { return h.blocks() >= b + 4; }));
    }
    // Sends `m` and checks that it is answered by exactly `want` (or by
    // nothing when `want` is empty).
    static void expect_answer(const UdpClient& c, const osc::Message& m, std::vector<osc::Message> want) {
        c.send(m);
        std::vector<osc::Message> got;
        for (osc::Message& r : c.sync())
            if (r.address != "/bus_stream.reply" && r.address != "/bus_tapStream.reply") got.push_back(r);
        EXPECT_EQ(got, want) << m.address << " " << debug_args(m.args);
    }
    // The next snapshot on `c` (skipping "/done" and others).
    static Snapshot next_snapshot(const UdpClient& c) {
        auto m = c.recv_until("/bus_tapStream.reply", 3000ms);
        EXPECT_TRUE(m.has_value());
        return m ? snapshot(*m) : Snapshot{};
    }
    // Reads what is in flight until the client has been quiet for a while
    // (a stream that goes on sending fails the test).
    static void drain(const UdpClient& c) {
        const auto end = std::chrono::steady_clock::now() + 3000ms;
        while (!c.silent(100ms))
            if (std::chrono::steady_clock::now() >= end) return ADD_FAILURE() << "still sending";
    }

    std::shared_ptr<engine::Segment> segment;
    std::uint16_t tcp_port = 0;
    std::uint16_t ws_port = 0;
    ServerHarness h;
    UdpClient& client = h.client;
};

osc::Message done(const char* address) {
    return with_args("/done", {S(address)});
}

osc::Message failed(const char* address, std::string text) {
    return with_args("/fail", fail_args(address, std::move(text)));
}

TEST_F(Streams, EveryRefusalIsAnsweredWithItsTextAndChangesNothing) {
    struct Case {
        const char* address;
        Values args;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"/bus_stream", {}, "expected int periodMs"},
        {"/bus_stream", {F(10.0f), I(1)}, "expected int periodMs"},
        {"/bus_stream", {S("10"), I(1)}, "expected int periodMs"},
        {"/bus_stream", {I(10), I(1), S("2")}, "expected int bus indices"},
        {"/bus_stream", {I(10), I(1), F(2.0f)}, "expected int bus indices"},
        {"/bus_stream", {I(10), I(1), I(-1)}, "bus index must be non-negative"},
        {"/bus_stream", join({I(10)}, ints(0, 129)), "at most 128 bus indices per subscription"},
        {"/bus_stream", join({I(0)}, ints(0, 129)), "at most 128 bus indices per subscription"},
        {"/bus_tap", {}, "expected int bus, int watch"},
        {"/bus_tap", {I(1)}, "expected int bus, int watch"},
        {"/bus_tap", {I(1), F(1.0f)}, "expected int bus, int watch"},
        {"/bus_tap", {S("1"), I(1)}, "expected int bus, int watch"},
        {"/bus_tap", {I(16), I(1)}, "bus must be in range 0..16"},
        {"/bus_tap", {I(-1), I(1)}, "bus must be in range 0..16"},
        {"/bus_tap", {I(16), I(0)}, "bus must be in range 0..16"},
        {"/bus_tapStream", {}, "expected int periodMs, int frames"},
        {"/bus_tapStream", {I(10)}, "expected int periodMs, int frames"},
        {"/bus_tapStream", {I(10), F(64.0f), I(1)}, "expected int periodMs, int frames"},
        {"/bus_tapStream", {I(10), I(64), I(1), S("2")}, "expected int bus indices"},
        {"/bus_tapStream", {I(10), I(64), I(16)}, "bus out of range 0..16"},
        {"/bus_tapStream", {I(10), I(64), I(1), I(-1)}, "bus out of range 0..16"},
        {"/bus_tapStream", join({I(10), I(64)}, ints(0, 9)), "at most 8 buses per subscription"},
        {"/bus_tapStream", join({I(0), I(64)}, ints(0, 9)), "at most 8 buses per subscription"},
    };
    for (const Case& c : cases)
        expect_answer(client, with_args(c.address, c.args), {failed(c.address, c.text)});
    // No stream was made and no route set.
    EXPECT_TRUE(client.silent(200ms));
    settle();
    EXPECT_TRUE(routes().empty());

    // Without a segment there are no taps; the argument check still comes first.
    ServerHarness plain;
    for (const Case& c : std::vector<Case>{
             {"/bus_tap", {I(1), I(1)}, "no tap region (server started with --taps 0)"},
             {"/bus_tap", {I(1), I(0)}, "no tap region (server started with --taps 0)"},
             {"/bus_tap", {I(1)}, "expected int bus, int watch"},
             {"/bus_tapStream", {I(10), I(64), I(1)}, "no tap region (server started with --taps 0)"},
             {"/bus_tapStream", {I(0), I(64)}, "no tap region (server started with --taps 0)"},
             {"/bus_tapStream", {I(10)}, "expected int periodMs, int frames"},
         })
        expect_answer(plain.client, with_args(c.address, c.args), {failed(c.address, c.text)});
}

TEST_F(Streams, BusStreamsAreReplacedAndCancelledPerClient) {
    client.send(msg("/bus_set", 3, 0.25f, 4, 0.5f));
    client.send(msg("/bus_stream", 10, 3));
    auto r = client.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, done("/bus_stream"));
    r = client.recv();  // the first values right after "/done"
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, with_args("/bus_stream.reply", {I(3), F(0.25f)}));

    // A second subscription replaces the first; duplicates are kept and a
    // bus past the control buses reads 0.
    client.send(msg("/bus_stream", 10, 4, 4, 200));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    const osc::Message replaced =
        with_args("/bus_stream.reply", {I(4), F(0.5f), I(4), F(0.5f), I(200), F(0.0f)});
    for (int k = 0; k < 5; ++k) {
        r = client.recv();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, replaced);
    }

    // 128 indices are accepted.
    client.send(with_args("/bus_stream", join({I(10)}, ints(0, 128))));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    r = client.recv();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->args.size(), 256u);
    for (std::int32_t k = 0; k < 128; ++k) EXPECT_EQ(r->args[2 * static_cast<std::size_t>(k)], I(k));
    EXPECT_EQ(r->args[7], F(0.25f));
    EXPECT_EQ(r->args[9], F(0.5f));

    // Another client (another port) gets a stream of its own.
    auto other = h.new_client();
    other->send(msg("/bus_stream", 10, 3));
    ASSERT_TRUE(other->recv_until("/done").has_value());
    r = other->recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, with_args("/bus_stream.reply", {I(3), F(0.25f)}));
    r = client.recv_until("/bus_stream.reply");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->args.size(), 256u);

    // A period of 0, or no bus, cancels: "/done", then nothing more.
    for (const osc::Message& cancel :
         {msg("/bus_stream", 0, 3), msg("/bus_stream", -5, 3), msg("/bus_stream", 10)}) {
        client.send(cancel);
        ASSERT_TRUE(client.recv_until("/done").has_value()) << debug_args(cancel.args);
        EXPECT_TRUE(client.silent(200ms)) << debug_args(cancel.args);
        client.send(msg("/bus_stream", 10, 3));
        ASSERT_TRUE(client.recv_until("/done").has_value());
    }
    // The other client's stream went on throughout.
    r = other->recv_until("/bus_stream.reply");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, with_args("/bus_stream.reply", {I(3), F(0.25f)}));
}

TEST_F(Streams, TapsAreSharedCountedAndReleasedByAnyClient) {
    auto b = h.new_client();
    auto c = h.new_client();
    client.send(msg("/bus_tapStream", 10, 64, 5));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    ASSERT_TRUE(eventually([&] { return route(5) == 0; }));
    const Snapshot first = next_snapshot(client);
    EXPECT_EQ(first.bus, 5);
    EXPECT_EQ(first.frames, 64u);

    // Two streams and a watch on one bus share one tap.
    b->send(msg("/bus_tapStream", 10, 32, 5));
    ASSERT_TRUE(b->recv_until("/done").has_value());
    expect_answer(*c, msg("/bus_tap", 5, 1), {});
    settle();
    EXPECT_EQ(routes(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{5, 0}}));
    EXPECT_EQ(next_snapshot(*b).frames, 32u);

    // One stream cancelled and the watch taken back: the other stream still has it.
    client.send(msg("/bus_tapStream", 0, 64, 5));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    expect_answer(*c, msg("/bus_tap", 5, 0), {});
    settle();
    EXPECT_EQ(route(5), 0);
    drain(client);
    EXPECT_EQ(next_snapshot(*b).bus, 5);

    // A release by another client takes the last reference, although it
    // was the stream's: the route goes and the stream sends nothing more.
    expect_answer(*c, msg("/bus_tap", 5, 0), {});
    ASSERT_TRUE(eventually([&] { return route(5) == -1; }));
    drain(*b);
    EXPECT_TRUE(b->silent(200ms));
    // A further release finds nothing to release.
    expect_answer(*c, msg("/bus_tap", 5, 0), {});
    expect_answer(*c, msg("/bus_tap", 6, 0), {});
}

TEST_F(Streams, WhenAllTapsAreInUseOnlyRoutedBusesAreAccepted) {
    auto c = h.new_client();
    for (std::int32_t bus : {1, 2, 3}) expect_answer(*c, msg("/bus_tap", bus, 1), {});
    ASSERT_TRUE(eventually([&] { return routes().size() == 3; }));
    EXPECT_EQ(routes(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 0}, {2, 1}, {3, 2}}));
    expect_answer(*c, msg("/bus_tap", 4, 1), {failed("/bus_tap", "all 3 audio taps are in use")});
    expect_answer(*c, msg("/bus_tap", 1, 1), {});  // routed already: one more reference

    // A tap stream of routed buses is accepted.
    client.send(msg("/bus_tapStream", 10, 64, 2));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    EXPECT_EQ(next_snapshot(client).bus, 2);
    // One that needs a new tap fails whole: the reference it took on bus 1
    // goes back, and the sender's stream stays as it was.
    expect_answer(client, msg("/bus_tapStream", 10, 64, 1, 4),
                  {failed("/bus_tapStream", "all 3 audio taps are in use")});
    EXPECT_EQ(next_snapshot(client).bus, 2);

    // Bus 1 holds the two watches of c and nothing else.
    expect_answer(*c, msg("/bus_tap", 1, 0), {});
    settle();
    EXPECT_EQ(route(1), 0);
    expect_answer(*c, msg("/bus_tap", 1, 0), {});
    ASSERT_TRUE(eventually([&] { return route(1) == -1; }));
    // The freed tap takes a new bus.
    expect_answer(*c, msg("/bus_tap", 4, 1), {});
    ASSERT_TRUE(eventually([&] { return route(4) == 0; }));
}

// Fills the engine's command ring while its clock is held.
void fill_ring(ServerHarness& h) {
    h.pause_clock();
    h.client.send(overfull_node_run());
    const auto replies = h.client.sync();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].args, fail_args("/node_run", "command FIFO full"));
}

// A route that cannot reach the engine is refused and changes nothing; a
// release that cannot reach it keeps the route (with one reference).
TEST_F(Streams, AFullCommandRingKeepsTheRoutesAsTheyWere) {
    fill_ring(h);
    expect_answer(client, msg("/bus_tap", 5, 1), {failed("/bus_tap", "command FIFO full")});
    expect_answer(client, msg("/bus_tapStream", 10, 64, 6), {failed("/bus_tapStream", "command FIFO full")});
    h.resume_clock();
    settle();
    EXPECT_TRUE(routes().empty());
    EXPECT_TRUE(client.silent(200ms));

    expect_answer(client, msg("/bus_tap", 5, 1), {});
    ASSERT_TRUE(eventually([&] { return route(5) == 0; }));
    fill_ring(h);
    expect_answer(client, msg("/bus_tap", 5, 0), {});
    h.resume_clock();
    settle();
    EXPECT_EQ(route(5), 0);
    // The kept route goes with the next release.
    expect_answer(client, msg("/bus_tap", 5, 0), {});
    ASSERT_TRUE(eventually([&] { return route(5) == -1; }));
}

TEST_F(Streams, AReplacedTapStreamKeepsTheRouteOfTheBusesItKeeps) {
    client.send(msg("/bus_tapStream", 10, 64, 6, 7));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    ASSERT_TRUE(eventually([&] { return route(6) == 0 && route(7) == 1; }));

    // The new buses are watched before the old ones go: 7 keeps tap 1, 8
    // takes tap 2, and tap 0 is free again.
    client.send(msg("/bus_tapStream", 10, 64, 7, 8, 8));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    ASSERT_TRUE(eventually([&] { return route(6) == -1; }));
    EXPECT_EQ(routes(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{7, 1}, {8, 2}}));
    std::vector<std::int32_t> seen;
    for (int k = 0; k < 12; ++k) seen.push_back(next_snapshot(client).bus);
    for (std::int32_t bus : seen) EXPECT_TRUE(bus == 7 || bus == 8) << bus;
    EXPECT_NE(std::find(seen.begin(), seen.end(), 8), seen.end());

    // Without buses the command cancels and releases all three references.
    client.send(msg("/bus_tapStream", 10, 64));
    ASSERT_TRUE(client.recv_until("/done").has_value());
    ASSERT_TRUE(eventually([&] { return routes().empty(); }));
    drain(client);
    EXPECT_TRUE(client.silent(200ms));
}

TEST_F(Streams, SnapshotLengthsAreClampedPerTransport) {
    struct Case {
        std::int32_t frames;
        std::size_t udp;  // samples per snapshot to a UDP client
        std::size_t tcp;  // and to a TCP client
    };
    // UDP: at most 8192; TCP: at most what a frame holds; both at most
    // half the tap; at least 1.
    for (const Case& k :
         {Case{0, 1, 1}, Case{-3, 1, 1}, Case{300, 300, 300}, Case{100000, 8192, kTapFrames / 2}}) {
        SCOPED_TRACE(k.frames);
        // Every snapshot after "/done" is of the new subscription.
        client.send(msg("/bus_tapStream", 10, k.frames, 9));
        ASSERT_TRUE(client.recv_until("/done").has_value());
        EXPECT_EQ(next_snapshot(client).frames, k.udp);
        tw_test::TcpClient tcp(tcp_port);
        ASSERT_GE(tcp.fd, 0);
        tcp.send(msg("/bus_tapStream", 10, k.frames, 9));
        std::optional<osc::Message> m;
        do {
            m = tcp.recv();
        } while (m && m->address != "/bus_tapStream.reply");
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(snapshot(*m).frames, k.tcp);
    }
}

TEST_F(Streams, StreamsOfClosedConnectionsArePrunedAndUdpStreamsGoOn) {
    auto tcp = std::make_unique<tw_test::TcpClient>(tcp_port);
    ASSERT_GE(tcp->fd, 0);
    tcp->send(msg("/server_notify", 1));
    tcp->send(msg("/bus_stream", 10, 3));
    tcp->send(msg("/bus_tapStream", 10, 64, 9));
    auto ws = std::make_unique<tw_test::WsClient>(ws_port);
    ASSERT_TRUE(ws->open()) << ws->handshake_error.message();
    ASSERT_TRUE(ws->send(msg("/bus_tapStream", 10, 64, 9, 10)));
    ASSERT_TRUE(ws->send(msg("/bus_stream", 10, 4)));
    client.send(msg("/bus_stream", 10, 5));
    client.send(msg("/bus_tapStream", 10, 64, 11));
    for (int k = 0; k < 2; ++k) {
        auto m = tcp->recv();
        ASSERT_TRUE(m.has_value());
    }
    std::optional<osc::Message> m;
    do {
        m = ws->recv();
    } while (m && m->address != "/bus_stream.reply");
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(eventually([&] { return route(9) >= 0 && route(10) >= 0 && route(11) >= 0; }));

    // The TCP client goes: its reference to bus 9 goes, the WebSocket's stays.
    tcp.reset();
    std::this_thread::sleep_for(300ms);
    settle();
    EXPECT_GE(route(9), 0);
    // The WebSocket client goes: buses 9 and 10 lose their last references.
    ws.reset();
    ASSERT_TRUE(eventually([&] { return route(9) == -1 && route(10) == -1; }));
    EXPECT_GE(route(11), 0);
    // The UDP client's streams go on.
    EXPECT_EQ(next_snapshot(client).bus, 11);
    auto r = client.recv_until("/bus_stream.reply");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->args, (Values{I(5), F(0.0f)}));

    h.shutdown();
    // The UDP wait follows the shortest period left.
    EXPECT_EQ(h.server().udp_wait(), 10ms);
    const ClientId me = ClientId::udp(client.local());
    ASSERT_EQ(h.server().bus_streams().size(), 1u);
    EXPECT_EQ(h.server().bus_streams()[0].client, me);
    ASSERT_EQ(h.server().tap_streams().size(), 1u);
    EXPECT_EQ(h.server().tap_streams()[0].client, me);
    EXPECT_TRUE(h.server().notify_list().empty());
}

}  // namespace
}  // namespace tarnweave::oscserver

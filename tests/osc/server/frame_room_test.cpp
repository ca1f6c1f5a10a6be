// The room that frames being read take in the bound the two stream hubs
// share: by the bytes their buffers hold, never by what is only announced,
// and never so that frames waiting for room could hold each other up for
// good. The bound alone, then the hubs on 127.0.0.1 with real clients that
// send long frames slowly.
// clang-format off
#include <utility>  // before the Asio headers (in ws_client.hpp): GCC 12 in C++20 wants std::exchange
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "src/osc/tcp/stream_support.hpp"
#include "src/osc/tcp/tcp_hub.hpp"
#include "src/osc/ws/ws_hub.hpp"
#include "tests/support/hub_rig.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace tarnweave;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kCeiling = 1 << 20;
using tw_test::eventually;
using tw_test::loopback;

// Three frames of the ceiling being read, the bound two ceilings: the
// first two hold nine tenths each, and a third that would leave neither
// able to finish (taking more than the tenth left) waits, though its bytes
// would fit; the first finishes, and once the server has taken it the
// third goes on.
TEST(FrameRoom, NoTakeLeavesAFrameUnableToFinish) {
    const std::uint64_t tenth = kCeiling / 10;
    const std::uint64_t more = tenth + tenth / 2;
    const auto room = std::make_shared<oscnet::QueuedBytes>(2 * kCeiling);
    oscnet::HeldRoom a(room, kCeiling);
    oscnet::HeldRoom b(room, kCeiling);
    oscnet::HeldRoom c(room, kCeiling);
    ASSERT_TRUE(a.grow_to(9 * tenth, 0ms));
    ASSERT_TRUE(b.grow_to(9 * tenth, 0ms));
    EXPECT_FALSE(c.grow_to(more, 10ms)) << "the bytes fit, but the first two could then never finish";
    EXPECT_EQ(room->held(), 18 * tenth);
    ASSERT_TRUE(a.grow_to(kCeiling, 0ms)) << "a frame that can finish";
    a.read_done();
    EXPECT_FALSE(c.grow_to(more, 10ms)) << "the finished frame holds its room until it is taken";
    a = {};  // the server took it
    EXPECT_TRUE(c.grow_to(more, 0ms));
    EXPECT_TRUE(b.grow_to(kCeiling, 0ms));
    EXPECT_EQ(room->held(), kCeiling + more);
    b = {};
    c = {};
    EXPECT_EQ(room->held(), 0u);
}

// Many frames that have sent little leave a frame of the whole ceiling its
// room: what they hold is what has come of them.
TEST(FrameRoom, SlowFramesLeaveTheRestFree) {
    const auto room = std::make_shared<oscnet::QueuedBytes>(2 * kCeiling);
    std::vector<oscnet::HeldRoom> slow;
    for (int i = 0; i < 60; ++i) {
        slow.emplace_back(room, kCeiling);
        ASSERT_TRUE(slow.back().grow_to(kCeiling / 64, 0ms)) << i;
    }
    oscnet::HeldRoom whole(room, kCeiling);
    EXPECT_TRUE(whole.grow_to(kCeiling, 0ms));
}

struct Rig : tw_test::HubRig {
    Rig() : HubRig(kCeiling) {}
};

// A frame of the ceiling announced, 100 KiB of it sent: the hubs hold room
// for what their buffers hold of it (at most twice what came), not for the
// announced length or a whole ceiling; the whole frame, once it has come,
// is handed over with its room, which goes once the frame is taken.
TEST(FrameRoom, HubsTakeRoomByTheBytesThatCame) {
    constexpr std::size_t kSent = 100 << 10;
    Rig rig;
    ASSERT_TRUE(rig.wake);
    {
        auto bound = osctcp::TcpHub::bind(loopback(), rig.wake, kCeiling, rig.slots, rig.queued, rig.unsent);
        ASSERT_TRUE(bound.ok()) << bound.error();
        std::unique_ptr<osctcp::TcpHub> hub = std::move(bound.value());
        tw_test::TcpClient client(hub->local_addr().port());
        const Bytes frame = tw_test::tcp_frame(Bytes(kCeiling, 0));
        client.send_raw(Bytes(frame.begin(), frame.begin() + 4 + kSent));
        EXPECT_TRUE(eventually([&] { return rig.queued->held() >= kSent; })) << rig.queued->held();
        std::this_thread::sleep_for(100ms);
        EXPECT_LE(rig.queued->held(), 2 * kSent) << "TCP: room for more than came";
    }
    EXPECT_TRUE(eventually([&] { return rig.queued->held() == 0; })) << rig.queued->held();
    {
        auto bound = oscws::WsHub::bind(loopback(), rig.wake, kCeiling, rig.slots, rig.queued, rig.unsent);
        ASSERT_TRUE(bound.ok()) << bound.error();
        std::unique_ptr<oscws::WsHub> hub = std::move(bound.value());
        tw_test::WsClient client(hub->local_addr().port());
        ASSERT_TRUE(client.open());
        const Bytes message(kCeiling, 0);
        boost::beast::error_code ec;
        client.ws.write_some(false, boost::asio::buffer(message.data(), kSent), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(eventually([&] { return rig.queued->held() >= kSent; })) << rig.queued->held();
        std::this_thread::sleep_for(100ms);
        EXPECT_LE(rig.queued->held(), 2 * kSent) << "WebSocket: room for more than came";
        // The rest: the whole message is handed over with its room, which
        // goes once it is taken.
        client.ws.write_some(true, boost::asio::buffer(message.data() + kSent, message.size() - kSent), ec);
        ASSERT_FALSE(ec) << ec.message();
        std::optional<std::size_t> got;
        EXPECT_TRUE(eventually([&] {
            if (auto f = hub->next_frame()) got = f->second.size();
            return got.has_value();
        }));
        EXPECT_EQ(got, kCeiling);
        EXPECT_EQ(rig.queued->held(), 0u);
    }
}

}  // namespace

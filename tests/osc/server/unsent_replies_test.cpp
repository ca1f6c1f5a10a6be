// The total of unsent reply bytes the two stream hubs share: the hubs on
// 127.0.0.1 with real clients that read their replies late or never. Each
// byte a reply adds comes back exactly once, whether the reply is written
// out, its connection is dropped or closed by the hub, the client goes, or
// the hub goes first.
// clang-format off
#include <utility>  // before the Asio headers (in ws_client.hpp): GCC 12 in C++20 wants std::exchange
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

constexpr std::uint64_t kMaxFrame = 1 << 20;
// Replies of nearly a frame ceiling, as many as the kernel takes off a
// client that does not read and one more, which then waits.
constexpr std::size_t kReplySize = kMaxFrame - 1024;
constexpr int kMostReplies = 64;
constexpr auto kBound = tw_test::kHubBound;

using tw_test::eventually;
using tw_test::loopback;

struct Rig : tw_test::HubRig {
    Rig() : HubRig(kMaxFrame) {}
    Bytes reply = Bytes(kReplySize, 0x5a);
};

// The id of the connection whose frame the hub hands over next.
template <class Hub>
std::optional<std::uint64_t> next_id(Hub& hub) {
    std::optional<std::uint64_t> id;
    eventually([&] { return id.has_value(); },
               [&] {
                   if (auto f = hub.next_frame()) id = f->first;
               });
    return id;
}

// A TCP connection to `hub` that the hub has heard from.
struct TcpPeer {
    TcpPeer(osctcp::TcpHub& hub) : client(hub.local_addr().port()) {
        client.set_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
        client.send_raw(tw_test::tcp_frame(Bytes(8, 0)));
        if (auto got = next_id(hub)) id = *got;
    }
    tw_test::TcpClient client;
    std::uint64_t id = 0;
};

// Replies to `id`, whose client does not read, until some of their bytes
// still wait in the total a while after the last; how many it sent (0 when
// the bytes never stayed).
template <class Hub>
int leave_unsent(Hub& hub, std::uint64_t id, const Rig& rig) {
    for (int sent = 1; sent <= kMostReplies; ++sent) {
        hub.reply(id, rig.reply);
        std::this_thread::sleep_for(100ms);
        if (rig.unsent->held() > 0) return sent;
    }
    return 0;
}

TEST(UnsentReplies, TcpBytesComeBackOnEveryPath) {
    Rig rig;
    ASSERT_TRUE(rig.wake);
    auto bound = osctcp::TcpHub::bind(loopback(), rig.wake, kMaxFrame, rig.slots, rig.queued, rig.unsent);
    ASSERT_TRUE(bound.ok()) << bound.error();
    std::unique_ptr<osctcp::TcpHub> hub = std::move(bound.value());
    // As the server does: a client that ended its sending side has nothing
    // more to be answered here.
    const auto drain = [&] {
        (void)hub->next_frame();
        for (const std::uint64_t id : hub->take_ended()) hub->finish(id);
    };

    // Written out as the client reads.
    {
        TcpPeer peer(*hub);
        ASSERT_NE(peer.id, 0u);
        const int replies = leave_unsent(*hub, peer.id, rig);
        ASSERT_GT(replies, 0);
        const auto most = hub->stuck_longest();
        ASSERT_TRUE(most.has_value());
        EXPECT_EQ(most->id, peer.id);
        EXPECT_EQ(most->state.bytes, rig.unsent->held());
        for (int i = 0; i < replies; ++i) {
            const auto got = peer.client.recv_frame();
            ASSERT_TRUE(got.has_value()) << "reply " << i;
            EXPECT_EQ(got->size(), kReplySize);
        }
        EXPECT_TRUE(eventually([&] { return rig.unsent->held() == 0; })) << rig.unsent->held();
        EXPECT_FALSE(hub->stuck_longest().has_value());
    }
    ASSERT_TRUE(eventually([&] { return hub->heard().empty(); }, drain));

    // Dropped for not reading, and closed: given back at once.
    for (const bool drop : {true, false}) {
        TcpPeer peer(*hub);
        ASSERT_GT(leave_unsent(*hub, peer.id, rig), 0);
        if (drop)
            hub->drop_slow(peer.id);
        else
            hub->close(peer.id);
        EXPECT_EQ(rig.unsent->held(), 0u) << (drop ? "dropped" : "closed");
        EXPECT_FALSE(hub->stuck_longest().has_value());
        hub->reply(peer.id, rig.reply);  // taken silently
        EXPECT_EQ(rig.unsent->held(), 0u);
    }

    // The client goes with its replies unread.
    {
        auto peer = std::make_unique<TcpPeer>(*hub);
        ASSERT_GT(leave_unsent(*hub, peer->id, rig), 0);
        peer.reset();
        EXPECT_TRUE(eventually([&] { return rig.unsent->held() == 0; }, drain)) << rig.unsent->held();
    }

    // The hub goes first; the connection gives its bytes back as it ends.
    {
        TcpPeer peer(*hub);
        ASSERT_GT(leave_unsent(*hub, peer.id, rig), 0);
        hub.reset();
        ::shutdown(peer.client.fd, SHUT_RDWR);
        EXPECT_TRUE(eventually([&] { return rig.unsent->held() == 0; })) << rig.unsent->held();
    }
}

// A WebSocket connection to `hub` that the hub has heard from.
struct WsPeer {
    WsPeer(oscws::WsHub& hub) : client(hub.local_addr().port()) {
        if (!client.open() || !client.send(osc::Message{"/hello", {}})) return;
        if (auto got = next_id(hub)) id = *got;
    }
    // The next message's size; nullopt when none comes.
    std::optional<std::size_t> read() {
        tw_test::ws_detail::Watchdog wd(client.ws.next_layer().native_handle(), kBound);
        boost::beast::flat_buffer buf;
        boost::beast::error_code ec;
        client.ws.read(buf, ec);
        if (ec) return std::nullopt;
        return buf.size();
    }
    tw_test::WsClient client;
    std::uint64_t id = 0;
};

TEST(UnsentReplies, WsBytesComeBackOnEveryPath) {
    Rig rig;
    ASSERT_TRUE(rig.wake);
    auto bound = oscws::WsHub::bind(loopback(), rig.wake, kMaxFrame, rig.slots, rig.queued, rig.unsent);
    ASSERT_TRUE(bound.ok()) << bound.error();
    std::unique_ptr<oscws::WsHub> hub = std::move(bound.value());
    const auto drain = [&] { (void)hub->next_frame(); };

    // Written out as the client reads; the reply being written counts until
    // it is.
    {
        WsPeer peer(*hub);
        ASSERT_NE(peer.id, 0u);
        const int replies = leave_unsent(*hub, peer.id, rig);
        ASSERT_GT(replies, 0);
        const auto most = hub->stuck_longest();
        ASSERT_TRUE(most.has_value());
        EXPECT_EQ(most->id, peer.id);
        for (int i = 0; i < replies; ++i) EXPECT_EQ(peer.read(), kReplySize) << "reply " << i;
        EXPECT_TRUE(eventually([&] { return rig.unsent->held() == 0; })) << rig.unsent->held();
        EXPECT_FALSE(hub->stuck_longest().has_value());
    }
    ASSERT_TRUE(eventually([&] { return hub->heard().empty(); }, drain));

    for (const bool drop : {true, false}) {
        WsPeer peer(*hub);
        ASSERT_NE(peer.id, 0u);
        ASSERT_GT(leave_unsent(*hub, peer.id, rig), 0);
        if (drop)
            hub->drop_slow(peer.id);
        else
            hub->close(peer.id);
        EXPECT_EQ(rig.unsent->held(), 0u) << (drop ? "dropped" : "closed");
        EXPECT_FALSE(hub->stuck_longest().has_value());
        hub->reply(peer.id, rig.reply);
        EXPECT_EQ(rig.unsent->held(), 0u);
    }

    {
        auto peer = std::make_unique<WsPeer>(*hub);
        ASSERT_NE(peer->id, 0u);
        ASSERT_GT(leave_unsent(*hub, peer->id, rig), 0);
        peer.reset();
        EXPECT_TRUE(eventually([&] { return rig.unsent->held() == 0; }, drain)) << rig.unsent->held();
    }

    {
        WsPeer peer(*hub);
        ASSERT_NE(peer.id, 0u);
        ASSERT_GT(leave_unsent(*hub, peer.id, rig), 0);
        hub.reset();
        ::shutdown(peer.client.ws.next_layer().native_handle(), SHUT_RDWR);
        EXPECT_TRUE(eventually([&] { return rig.unsent->held() == 0; })) << rig.unsent->held();
    }
}

}  // namespace

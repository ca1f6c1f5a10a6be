// How soon the server loop hears of what it did not receive itself: node
// events and UGen triggers the engine hands back after a block, and commands
// a ring client writes without waking it. A notified client hears of a synth
// started or freed, and of a trigger, within a block or two; a ring client
// that never wakes the loop is served at the ring's 2 ms pace. Not a speed
// test: the bounds apply to the median of a few rounds and sit far above
// what an unloaded machine takes, far below the loop's 100 ms wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "src/engine/segment.hpp"
#include "tests/osc/server/fixture.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

Clock::duration median(std::vector<Clock::duration> d) {
    std::sort(d.begin(), d.end());
    return d.empty() ? Clock::duration::max() : d[d.size() / 2];
}

// Fires trigger 7 with the value of control "t" whenever "t" rises above 0.
constexpr const char* kTrig = R"({"name": "trig", "controls": [{"name": "t", "default": 0}],
    "ugens": [{"kind": "SendTrig", "inputs": [{"control": 0}, {"const": 7}, {"control": 0}]}]})";

class FeedbackLatency : public ::testing::Test, public ServerHarness {
  protected:
    void SetUp() override {
        client.send(msg("/server_notify", 1));
        (void)client.sync(1);
    }

    // Sends `m` and waits for the first message with `address`: that
    // message and the time since the send.
    std::optional<std::pair<osc::Message, Clock::duration>> time_to(const osc::Message& m,
                                                                    std::string_view address) {
        const auto t0 = Clock::now();
        client.send(m);
        auto got = client.recv_until(address, 2000ms);
        if (!got) return std::nullopt;
        return std::pair{std::move(*got), Clock::now() - t0};
    }

    // Returns once the engine has rendered two more blocks than when the
    // server had handled everything sent so far: every command is applied.
    void settle() {
        (void)client.sync(2);
        (void)wait_blocks(blocks() + 2);
    }
};

TEST_F(FeedbackLatency, NodeStartAndEndArriveWithoutWaitingForTheLoopsTimeOut) {
    std::vector<Clock::duration> starts;
    std::vector<Clock::duration> ends;
    for (std::int32_t id = 1000; id < 1000 + kRounds; ++id) {
        SCOPED_TRACE(id);
        const auto start = time_to(msg("/synth_new", "default", id, 0, 0), "/node_start");
        ASSERT_TRUE(start.has_value());
        EXPECT_EQ(start->first.args.at(0), I(id));
        starts.push_back(start->second);
        const auto end = time_to(msg("/node_free", id), "/node_end");
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->first.args.at(0), I(id));
        ends.push_back(end->second);
    }
    EXPECT_LT(median(starts), 50ms);
    EXPECT_LT(median(ends), 50ms);
}

TEST_F(FeedbackLatency, ATriggerArrivesWithoutWaitingForTheLoopsTimeOut) {
    const auto defined = client.call(msg("/def_send", "synth", kTrig));
    ASSERT_TRUE(defined.has_value());
    ASSERT_EQ(defined->address, "/done");
    client.send(msg("/synth_new", "trig", 1000, 0, 0));
    std::vector<Clock::duration> waits;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        // Down to 0 in a block of its own, so that the next value rises.
        client.send(msg("/node_set", 1000, 0, 0.0f));
        settle();
        const auto value = static_cast<float>(round);
        const auto trig = time_to(msg("/node_set", 1000, 0, value), "/node_trigger");
        ASSERT_TRUE(trig.has_value());
        EXPECT_EQ(trig->first.args, (std::vector<osc::Value>{I(1000), I(7), F(value)}));
        waits.push_back(trig->second);
    }
    EXPECT_LT(median(waits), 50ms);
}

// The client writes the command ring and reads the reply ring and never
// wakes the loop, as a process that maps the segment's file does. Each
// command is written just after the previous reply, as the loop starts its
// wait: it is taken at the end of that 2 ms wait. Without the short wait the
// loop would sleep its full 100 ms; the bound sits between the two.
TEST(RingLatency, AClientThatDoesNotWakeTheLoopIsServedAtTheRingsPace) {
    auto seg = engine::Segment::in_memory_full(16, 0, 64);
    HarnessOptions o;
    bool attached = false;
    o.configure = [&](OscServer& s) { attached = s.attach_ipc(seg, 0).ok(); };
    ServerHarness h(o);
    ASSERT_TRUE(attached);
    std::vector<std::uint8_t> buf(65536);
    std::vector<Clock::duration> waits;
    for (std::int32_t id = 1; id <= 3 * kRounds; ++id) {
        SCOPED_TRACE(id);
        const auto t0 = Clock::now();
        ASSERT_TRUE(seg->ring_write(engine::Segment::kRingA, osc::encode_message(msg("/server_sync", id))));
        std::optional<osc::Message> reply;
        while (!reply && Clock::now() - t0 < 10s) {
            const auto r = seg->ring_read(engine::Segment::kRingB, buf);
            if (r.kind != engine::Segment::RingRead::Kind::packet) {
                // Sleeping, not spinning: a spinning reader on a busy machine
                // loses its processor for whole time slices and measures those.
                std::this_thread::sleep_for(20us);
                continue;
            }
            auto p = osc::decode_packet(std::span<const std::uint8_t>(buf.data(), r.length));
            ASSERT_TRUE(p.ok());
            reply = std::get<osc::Message>(std::move(*p));
        }
        const auto waited = Clock::now() - t0;
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->address, "/server_sync.reply");
        EXPECT_EQ(reply->args, (std::vector<osc::Value>{I(id)}));
        waits.push_back(waited);
    }
    EXPECT_LT(median(waits), 50ms);
}

}  // namespace
}  // namespace tarnweave::oscserver

// Timed bundles: due bundles run at once, future bundles become one engine
// command landing on the frame their tag names, late bundles are logged and
// run at once, nested bundles follow their own tags, and refused messages or
// a full command ring are answered with the texts clients rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/format.hpp"
#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"
#include "tests/osc/server/fixture.hpp"
#include "tests/support/stderr_capture.hpp"

namespace tarnweave::oscserver {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using osc::Value;

// Any tag: `schedule_bundle` takes the distance ahead as given.
constexpr osc::TimeTag kSomeTag{4000000000u, 0};

using tw_test::StderrCapture;

// The next reply is the "#bundle" failure `text`, and after one more block
// the engine holds `scheduled` timed commands.
void expect_bundle_refused(DirectServer& d, const char* text, std::size_t scheduled) {
    const auto r = d.client.recv();
    ASSERT_TRUE(r.has_value()) << "no answer";
    EXPECT_EQ(r->args, fail_args("#bundle", text));
    d.render(1);
    EXPECT_EQ(d.engine().scheduled(), scheduled);
}

// What "/node_query" shows of `id`: 1 a group, 0 a synth, -1 no node.
int node_kind(DirectServer& d, std::int32_t id) {
    d.server().handle_packet(P(msg("/node_query", id)), d.me);
    const auto r = d.client.recv();
    if (!r || r->address != "/node_query.reply" || r->args.size() < 5) {
        ADD_FAILURE() << "no /node_query.reply for " << id;
        return -2;
    }
    const auto* kind = std::get_if<std::int32_t>(&r->args[4]);
    return kind != nullptr ? *kind : -2;
}

// ---- the frame a future bundle lands on ------------------------------------------

TEST(TimedBundleFrame, TargetIsThePublishedFrameCountPlusTheTruncatedOffset) {
    struct Case {
        float rate;
        double ahead_s;
        std::uint64_t offset;
    };
    const Case cases[] = {
        {48000.0f, 0.5, 24000},                                                        // exact
        {48000.0f, 0.49999, 23999},                                                    // 23999.52 truncated
        {44100.0f, 0.5, 22050},     {48000.0f, 0x1p-7, 375}, {48000.0f, 0x1p-10, 46},  // 46.875 truncated
        {48000.0f, 1e-7, 0},  // less than a frame ahead: the next frame the engine renders
        {96000.0f, 0.25, 24000},
    };
    for (const Case& c : cases) {
        DirectServer d(c.rate);
        d.render(3);  // the engine has published frame count 192
        const bool quit = d.server().schedule_bundle(
            osc::Bundle{kSomeTag, {P(msg("/synth_new", "dc", 1000, 0, 0))}}, c.ahead_s, d.me);
        EXPECT_FALSE(quit);
        d.render_to(192 + c.offset + 128);
        EXPECT_EQ(d.first_sound(), static_cast<std::int64_t>(192 + c.offset)) << c.rate << " " << c.ahead_s;
        EXPECT_TRUE(d.client.silent(50ms));  // success answers nothing
    }
}

TEST(TimedBundleFrame, AllMessagesShareOneEngineCommandAndOneFrame) {
    DirectServer d;
    d.render(1);
    d.server().schedule_bundle(osc::Bundle{kSomeTag,
                                           {P(msg("/synth_new", "dc", 1000, 0, 0)),
                                            P(msg("/synth_new", "dc", 1001, 0, 0, "amp", 2.0f)),
                                            P(msg("/node_set", 1000, "amp", 0.5f))}},
                               0x1p-8, d.me);  // 187.5 frames ahead
    d.render(1);
    EXPECT_EQ(d.engine().scheduled(), 1u);
    d.render_to(64 + 187 + 64);
    EXPECT_EQ(d.first_sound(), 64 + 187);
    EXPECT_EQ(d.sample(64 + 187), 2.5f);  // both synths, the control already set
}

// ---- refused messages -----------------------------------------------------------

TEST(TimedBundleFailures, RefusedMessagesAreAnsweredWhileTheOthersAreScheduled) {
    DirectServer d;
    d.render(1);
    d.server().schedule_bundle(osc::Bundle{kSomeTag,
                                           {P(msg("/synth_new", "dc", 1000, 0, 0)), P(msg("/server_status")),
                                            P(msg("/synth_new", "dc", 0, 0, 0)),
                                            // The first triple is translated, the second refused: the
                                            // whole message contributes nothing.
                                            P(msg("/node_fill", 1000, "amp", 1, 0.25f, "amp", -1, 0.5f)),
                                            P(msg("/bus_get", 0)), P(msg("/node_set", 1000, "amp", 0.75f))}},
                               0x1p-9, d.me);  // 93.75 frames ahead

    struct Expected {
        const char* address;
        const char* text;
    };
    const Expected expected[] = {
        {"/server_status", "/server_status cannot be scheduled in a timed bundle"},
        {"/synth_new", "node ID must be positive or -1"},
        {"/node_fill", "numControls must be >= 0"},
        {"/bus_get", "/bus_get cannot be scheduled in a timed bundle"},
    };
    for (const Expected& e : expected) {
        auto r = d.client.recv();
        ASSERT_TRUE(r.has_value()) << e.address;
        EXPECT_EQ(r->address, "/fail");
        EXPECT_EQ(r->args, fail_args(e.address, e.text));
    }
    EXPECT_TRUE(d.client.silent(50ms));  // no "#bundle" reply

    d.render_to(64 + 93 + 64);
    EXPECT_EQ(d.first_sound(), 64 + 93);
    // The refused fill's 0.25 never reached the engine; the later set did.
    EXPECT_EQ(d.sample(64 + 93), 0.75f);
}

TEST(TimedBundleFailures, EmptyOrWhollyRefusedBundlesSendNothing) {
    DirectServer d;
    EXPECT_FALSE(d.server().schedule_bundle(osc::Bundle{kSomeTag, {}}, 0.5, d.me));
    EXPECT_FALSE(d.server().schedule_bundle(
        osc::Bundle{
            kSomeTag,
            {P(msg("/server_status")), P(msg("/node_set", 4242, "amp", 1.0f)), P(msg("/node_free", 5, "x"))}},
        0.5, d.me));
    auto a = d.client.recv();
    auto b = d.client.recv();
    auto c = d.client.recv();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->args, fail_args("/server_status", "/server_status cannot be scheduled in a timed bundle"));
    EXPECT_EQ(b->args, fail_args("/node_set", "node 4242 not found"));
    // The free of 5 was translated, then cut back with its message.
    EXPECT_EQ(c->args, fail_args("/node_free", "expected int node IDs"));
    EXPECT_TRUE(d.client.silent(50ms));
    d.render(1);
    EXPECT_EQ(d.engine().scheduled(), 0u);
}

TEST(TimedBundleFailures, FullCommandRingAnswersHashBundleAndSchedulesNothing) {
    DirectServer d;
    d.render(1);
    ASSERT_GT(d.fill_ring(), 0u);
    d.server().schedule_bundle(osc::Bundle{kSomeTag, {P(msg("/synth_new", "dc", 1000, 0, 0))}}, 0.001, d.me);
    auto r = d.client.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address, "/fail");
    EXPECT_EQ(r->args, fail_args("#bundle", "command FIFO full"));
    d.render(20);
    EXPECT_EQ(d.engine().scheduled(), 0u);
    EXPECT_EQ(d.first_sound(), -1);
}

// The schedule queue holds 1024 bundles: the server counts what it has
// pushed and not yet had back, and answers a bundle past that with "/fail"
// instead of pushing it for the engine to hand back unrun. A bundle whose
// nested future bundles would pass it is refused itself, the nested ones
// handled on their own; once bundles come back there is room again.
TEST(TimedBundleFailures, FullScheduleQueueAnswersHashBundle) {
    DirectServer d;
    d.render(1);
    const auto far_bus_set = [](float v) { return osc::Bundle{kSomeTag, {P(msg("/bus_set", 3, v))}}; };
    for (int i = 0; i < 1023; ++i) {
        d.server().schedule_bundle(far_bus_set(1.0f), 3600.0, d.me);
        if (i % 256 == 255) d.render(1);
    }
    d.render(1);
    ASSERT_EQ(d.engine().scheduled(), 1023u);
    ASSERT_TRUE(d.client.silent(50ms)) << "all taken so far";

    // Room for one: the outer bundle needs two places and is refused, its
    // nested future bundle takes the last place.
    d.server().schedule_bundle(
        osc::Bundle{kSomeTag,
                    {P(msg("/bus_set", 4, 1.0f)),
                     P(osc::Bundle{tag_at(unix_now() + 3600.0), {P(msg("/bus_set", 5, 1.0f))}})}},
        3600.0, d.me);
    ASSERT_NO_FATAL_FAILURE(expect_bundle_refused(d, "timed-bundle queue full", 1024));

    // No room at all: refused, nothing handed to the engine.
    d.server().schedule_bundle(osc::Bundle{kSomeTag, {P(msg("/bus_set", 6, 1.0f))}}, 0.001, d.me);
    ASSERT_NO_FATAL_FAILURE(expect_bundle_refused(d, "timed-bundle queue full", 1024));

    // The engine drops the queue; the records come back and make room.
    ASSERT_FALSE(d.server().engine().send(engine::cmd::ClearSched{}));
    d.render(4);
    EXPECT_EQ(d.engine().scheduled(), 0u);
    d.server().schedule_bundle(osc::Bundle{kSomeTag, {P(msg("/synth_new", "dc", 1000, 0, 0))}}, 0.001, d.me);
    d.render(8);
    EXPECT_GE(d.first_sound(), 0) << "a bundle with room runs";
    EXPECT_TRUE(d.client.silent(50ms));
}

// ---- nested bundles ----------------------------------------------------------------

TEST(TimedBundleNesting, FutureNestedBundleBecomesItsOwnCommandShippedFirst) {
    // Two commands in the engine's queue, each on its own frame.
    {
        DirectServer d;
        d.render(1);
        d.server().schedule_bundle(
            osc::Bundle{
                kSomeTag,
                {P(msg("/synth_new", "dc", 1000, 0, 0)),
                 P(osc::Bundle{tag_at(unix_now() + 30.0), {P(msg("/synth_new", "dc", 1001, 0, 0))}})}},
            0.5, d.me);
        d.render(1);
        EXPECT_EQ(d.engine().scheduled(), 2u);
    }
    // With one free slot in the command ring the outer bundle holds it for
    // its own command: the nested one finds no room and is refused whole,
    // the outer one is scheduled and its synth shows in the tree.
    {
        DirectServer d;
        d.render(1);
        const std::size_t capacity = d.fill_ring();
        d.render(1);
        for (std::size_t i = 0; i + 1 < capacity; ++i)
            ASSERT_FALSE(d.server().engine().send(engine::cmd::SetBus{0.0f, std::uint64_t{1} << 40}));
        d.server().schedule_bundle(
            osc::Bundle{kSomeTag,
                        {P(msg("/synth_new", "dc", 1000, 0, 0)),
                         P(osc::Bundle{tag_at(unix_now() + 0.02),
                                       {P(msg("/synth_new", "dc", 1001, 0, 0, "amp", 2.0f))}})}},
            0.001, d.me);
        const auto r = d.client.recv();
        ASSERT_TRUE(r.has_value()) << "no answer";
        EXPECT_EQ(r->args, fail_args("#bundle", "command FIFO full"));
        EXPECT_TRUE(d.client.silent(50ms));
        EXPECT_EQ(node_kind(d, 1000), 0);
        EXPECT_EQ(node_kind(d, 1001), -1);
        d.render_to(128 + 48000 / 10);  // well past 20 ms
        const std::int64_t first = d.first_sound();
        ASSERT_GT(first, 0);
        EXPECT_EQ(d.sample(static_cast<std::size_t>(first)), 1.0f);  // the outer synth only
        EXPECT_EQ(d.sample(d.frames() - 1), 1.0f);
    }
}

// A due nested bundle runs its messages at once, each needing room in the
// command ring beyond the slot its future outer bundle holds: with two free
// slots the first nested message takes one, the second is refused alone,
// and the outer bundle is scheduled whole. The tree shows exactly what the
// engine got.
TEST(TimedBundleNesting, DueNestedMessagesCannotTakeTheOuterBundlesSlot) {
    DirectServer d;
    d.render(1);
    const std::size_t capacity = d.fill_ring();
    d.render(1);
    for (std::size_t i = 0; i + 2 < capacity; ++i)
        ASSERT_FALSE(d.server().engine().send(engine::cmd::SetBus{0.0f, std::uint64_t{1} << 40}));
    d.server().schedule_bundle(
        osc::Bundle{kSomeTag,
                    {P(msg("/synth_new", "dc", 1000, 0, 0)),
                     P(osc::Bundle{osc::TimeTag{0, 1},
                                   {P(msg("/synth_new", "dc", 1001, 0, 0, "amp", 2.0f)),
                                    P(msg("/synth_new", "dc", 1002, 0, 0, "amp", 4.0f))}}),
                     P(msg("/node_set", 1000, "amp", 0.5f))}},
        0x1p-4, d.me);  // 3000 frames ahead
    const auto r = d.client.recv();
    ASSERT_TRUE(r.has_value()) << "no answer";
    EXPECT_EQ(r->args, fail_args("/synth_new", "command FIFO full"));
    EXPECT_TRUE(d.client.silent(50ms));  // no "#bundle" failure
    EXPECT_EQ(node_kind(d, 1000), 0);
    EXPECT_EQ(node_kind(d, 1001), 0);
    EXPECT_EQ(node_kind(d, 1002), -1);
    d.render(1);
    EXPECT_EQ(d.engine().scheduled(), 1u);
    d.render_to(128 + 3000 + 128);
    EXPECT_EQ(d.sample(d.frames() - 1), 2.5f);  // 1001 at once, then 1000 at 0.5
}

TEST(TimedBundleNesting, DueNestedBundleRunsNowAndAQuitWaitsForTheOuterBundle) {
    DirectServer d;
    d.render(1);
    const bool quit = d.server().schedule_bundle(
        osc::Bundle{kSomeTag,
                    {P(msg("/synth_new", "dc", 1000, 0, 0)),
                     P(osc::Bundle{osc::TimeTag{0, 1}, {P(msg("/server_quit")), P(msg("/node_query", 7))}}),
                     P(msg("/synth_new", "dc", 1001, 0, 0, "amp", 2.0f))}},
        0x1p-10, d.me);  // 46 frames ahead
    EXPECT_TRUE(quit);
    auto r = d.client.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address, "/done");
    EXPECT_EQ(r->args, (std::vector<Value>{S("/server_quit")}));
    // The quit dropped the rest of its own bundle.
    EXPECT_TRUE(d.client.silent(50ms));
    // Both synths of the outer bundle were still scheduled, on one frame.
    d.render_to(64 + 46 + 64);
    EXPECT_EQ(d.first_sound(), 64 + 46);
    EXPECT_EQ(d.sample(64 + 46), 3.0f);
}

// ---- log lines ------------------------------------------------------------------------

TEST(TimedBundleLog, MessagesOfFutureBundlesAreTracedWithTheirDistance) {
    logging::reset_for_tests();
    StderrCapture capture;
    logging::init(3);
    {
        DirectServer d;
        d.server().schedule_bundle(osc::Bundle{kSomeTag, {P(msg("/synth_new", "dc", 1000, 0, 0))}}, 0.5,
                                   d.me);
        d.server().schedule_bundle(osc::Bundle{kSomeTag, {P(msg("/node_set", 1000, "amp", 0.25f))}}, 1.23456,
                                   d.me);
    }
    const std::string text = capture.finish();
    logging::reset_for_tests();
    EXPECT_NE(text.find("/synth_new [\"dc\", 1000, 0, 0] (in 0.500s)"), std::string::npos) << text;
    EXPECT_NE(text.find("/node_set [1000, \"amp\", 0.25] (in 1.235s)"), std::string::npos) << text;
}

TEST(FixedDecimals, PrintsTheGivenNumberOfDecimals) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {1.0, 3, "1.000"},
        {0.25, 3, "0.250"},
        {1.23456, 3, "1.235"},
        {-2.5, 3, "-2.500"},
        {0.0004, 3, "0.000"},
        {1234.5678, 1, "1234.6"},
        {2.5, 0, "2"},
        {1e20, 2, "100000000000000000000.00"},
        {std::nan(""), 3, "NaN"},
        {1.0 / 0.0, 3, "inf"},
        {-1.0 / 0.0, 3, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt::fixed(c.value, c.decimals), c.text) << c.value;
}

// ---- over UDP -------------------------------------------------------------------------

class TimedBundles : public ::testing::Test {
  protected:
    ServerHarness h{timing_options()};
    UdpClient& client = h.client;

    // The engine's published frame count.
    std::int64_t frame_count() {
        auto r = client.call(msg("/clock_query"));
        if (!r || r->address != "/clock_query.reply") throw std::runtime_error("no /clock_query.reply");
        return std::get<std::int64_t>(r->args.at(0));
    }
    float bus(std::int32_t index) {
        auto r = client.call(msg("/bus_get", index));
        if (!r || r->address != "/bus_get.reply") throw std::runtime_error("no /bus_get.reply");
        return std::get<float>(r->args.at(1));
    }
};

TEST_F(TimedBundles, ImmediateTagsRunTheirElementsAtOnceAndInOrder) {
    for (osc::TimeTag tag : {osc::TimeTag{0, 0}, osc::TimeTag{0, 1}}) {
        client.send(bundle(tag, {P(msg("/node_query", 0)), P(msg("/nope")),
                                 P(bundle(osc::TimeTag{0, 1}, {P(msg("/transport_query"))}))}));
        auto before = client.sync();
        ASSERT_EQ(before.size(), 3u);
        EXPECT_EQ(before[0].address, "/node_query.reply");
        EXPECT_EQ(before[1].args, fail_args("/nope", "unknown command"));
        EXPECT_EQ(before[2].address, "/transport_query.reply");
    }
}

TEST_F(TimedBundles, QuitInADueBundleStopsAfterItsDoneAndDropsTheRest) {
    client.send(bundle(osc::TimeTag{0, 1},
                       {P(msg("/node_query", 0)), P(msg("/server_quit")), P(msg("/node_query", 5))}));
    auto a = client.recv();
    auto b = client.recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->address, "/node_query.reply");
    EXPECT_EQ(b->address, "/done");
    EXPECT_EQ(b->args, (std::vector<Value>{S("/server_quit")}));
    ASSERT_TRUE(h.wait_stopped());
    EXPECT_TRUE(h.run_ok());
    EXPECT_TRUE(client.silent(100ms));
}

TEST_F(TimedBundles, LateBundlesAreLoggedAndRunThroughTheCommandTable) {
    logging::reset_for_tests();
    StderrCapture capture;
    logging::init(0);
    // One second late: any address works, also ones that cannot be scheduled.
    client.send(bundle(tag_at(unix_now() - 1.0), {P(msg("/node_query", 0)), P(msg("/transport_query"))}));
    auto before = client.sync();
    // An empty late bundle logs the line too; a due one logs nothing.
    client.send(bundle(tag_at(unix_now() - 3.0), {}));
    client.send(bundle(osc::TimeTag{0, 1}, {P(msg("/node_query", 0))}));
    auto after = client.sync();
    const std::string text = capture.finish();
    logging::reset_for_tests();

    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].address, "/node_query.reply");
    EXPECT_EQ(before[1].address, "/transport_query.reply");
    ASSERT_EQ(after.size(), 1u);

    const std::regex late(R"(late bundle \((\d+\.\d{3})s\): executing immediately)");
    std::vector<double> lateness;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), late); it != std::sregex_iterator(); ++it)
        lateness.push_back(std::stod((*it)[1].str()));
    ASSERT_EQ(lateness.size(), 2u) << text;
    EXPECT_GE(lateness[0], 1.0);
    EXPECT_LT(lateness[0], 1.5);
    EXPECT_GE(lateness[1], 3.0);
    EXPECT_LT(lateness[1], 3.5);
}

TEST_F(TimedBundles, FutureBundleFailsUnschedulableMessagesAtOnce) {
    client.send(bundle(tag_at(unix_now() + 30.0),
                       {P(msg("/synth_new", "dc", 1000, 0, 0)), P(msg("/server_status"))}));
    auto before = client.sync();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].address, "/fail");
    EXPECT_EQ(before[0].args,
              fail_args("/server_status", "/server_status cannot be scheduled in a timed bundle"));
    // The synth is known to the translator at once, though the engine runs it later.
    client.send(msg("/node_query", 1000));
    auto q = client.recv();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->args.at(0), I(1000));
    EXPECT_EQ(q->args.at(1), I(0));
}

TEST_F(TimedBundles, SynthStartsOnTheFrameTheTagNamesOnTheEngineClock) {
    // With the engine clock held, the target is the held frame count plus
    // the distance the server measured, which lies between the two clock
    // readings taken around the exchange.
    h.pause_clock();
    const std::int64_t held = frame_count();
    const double tag_time = unix_now() + 0.25;
    const osc::TimeTag tag = tag_at(tag_time);
    const double sent = unix_now();
    client.send(bundle(tag, {P(msg("/synth_new", "counter", 1000, 0, 0, "bus", 3))}));
    EXPECT_TRUE(client.sync().empty());
    const double answered = unix_now();
    const double tag_seconds = static_cast<double>(tag.seconds) - 2208988800.0 + tag.fraction * 0x1p-32;
    const std::int64_t lo = held + static_cast<std::int64_t>(48000.0 * (tag_seconds - answered));
    const std::int64_t hi = held + static_cast<std::int64_t>(48000.0 * (tag_seconds - sent));
    ASSERT_LE(lo, hi);

    h.resume_clock();
    for (const auto give_up = std::chrono::steady_clock::now() + 20s;
         frame_count() < hi + 1024 && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(5ms);
    h.pause_clock();
    const std::int64_t now = frame_count();
    ASSERT_GE(now, hi + 1024);
    const float count = bus(3);
    ASSERT_GT(count, 0.0f);
    const std::int64_t started = now - 1 - static_cast<std::int64_t>(count);
    EXPECT_GE(started, lo);
    EXPECT_LE(started, hi);
    h.resume_clock();
}

}  // namespace
}  // namespace tarnweave::oscserver

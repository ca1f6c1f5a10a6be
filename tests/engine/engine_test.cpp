// The engine driven the way the server drives it: commands through the
// handle's ring, blocks rendered by process_block, results read back from the
// rings, the buses and the clocks.
#include "src/engine/engine.hpp"

// GCC 12 reports a spurious maybe-uninitialized when a variant is moved out of
// an optional into a vector.
#ifndef __clang__  // a warning of GCC's only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"
#include "tests/support/grain_def.hpp"
#include "tests/support/test_synths.hpp"

using namespace tarnweave;
using namespace tarnweave::engine;
using tw_test::ProbeSynth;

namespace {

struct Rig {
    std::unique_ptr<Engine> engine;
    EngineHandle handle;
    std::vector<float> out;

    explicit Rig(std::size_t workers = 0, Limits limits = {64, 8, 16, 32},
                 std::shared_ptr<Segment> seg = nullptr, std::size_t inputs = 0) {
        auto pair = engine_pair_full(2, workers, std::move(seg), 8 + inputs, 16, 48000.0f, limits);
        engine = std::move(pair.first);
        handle = std::move(pair.second);
        out.assign(128, 0.0f);
    }
    void send(Cmd c) { ASSERT_FALSE(handle.send(std::move(c)).has_value()); }
    ProbeSynth* add(std::int32_t id, int bus, float value, std::int32_t target = 0, std::uint8_t action = 1) {
        auto p = std::make_unique<ProbeSynth>(bus, value);
        ProbeSynth* raw = p.get();
        send(cmd::AddSynth{action, id, target, std::move(p),
                           node::BusUsage{0, node::BusUsage::bit(bus), false}});
        return raw;
    }
    void add_group(std::int32_t id, std::int32_t target = 0, std::uint8_t action = 1) {
        send(cmd::AddGroup{action, id, target, node::Group::with_capacity(16)});
    }
    void block() { engine->process_block(out); }
    float bus(std::size_t b, std::size_t frame) { return engine->buses().audio_bus(b)[frame]; }
    std::vector<NodeEvent> events() {
        std::vector<NodeEvent> v;
        while (auto e = handle.pop_event()) v.push_back(*e);
        return v;
    }
    std::vector<Garbage> garbage() {
        std::vector<Garbage> v;
        while (auto g = handle.pop_garbage()) v.push_back(std::move(*g));
        return v;
    }
};

CmdList list_of(Cmd c) {
    CmdList l;
    l.push_back(std::move(c));
    return l;
}

Cmd bundle(std::uint64_t time, CmdList cmds) {
    return cmd::Bundle{time, std::move(cmds)};
}

}  // namespace

TEST(Engine, ConstructionLimitsAndRingCapacities) {
    struct Case {
        std::size_t max_nodes, garbage, events;
    };
    for (const Case c : {Case{0, 1024, 2048}, Case{1000, 2000, 2048}, Case{1500, 3000, 3000}}) {
        auto [e, h] = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{c.max_nodes, 4, 0, 0});
        EXPECT_EQ(h.garbage_capacity(), c.garbage);
        EXPECT_EQ(h.events_capacity(), c.events);
        EXPECT_EQ(h.max_nodes, std::max<std::size_t>(c.max_nodes, 1));
        EXPECT_EQ(e->tree().capacity(), std::max<std::size_t>(c.max_nodes, 1));
        EXPECT_EQ(h.max_graph_children, 1u);
        EXPECT_EQ(h.max_ugen_inputs, 1u);
    }
    auto [e1, h1] = engine_pair_full(4, 0, nullptr, 2, 16, 48000.0f, Limits{8, 4, 8, 100});
    EXPECT_EQ(h1.audio_buses, 4u) << "raised to the output count";
    EXPECT_EQ(h1.max_ugen_inputs, 32u);
    auto [e2, h2] = engine_pair_full(2, 0, nullptr, 500, 16, 48000.0f, Limits{});
    EXPECT_EQ(h2.audio_buses, 128u);

    auto seg = Segment::in_memory_full(40, 0, 0);
    auto [e3, h3] = engine_pair_full(2, 0, seg, 8, 16, 44100.0f, Limits{});
    EXPECT_EQ(h3.control_bus_count(), 40u) << "the segment decides the control-bus count";
    EXPECT_EQ(seg->sample_rate(), 44100.0);
    EXPECT_EQ(h3.counters().groups.load(), 1u);
}

TEST(Engine, AddFreeAndRefusalsComeBackAsEventsAndGarbage) {
    Rig r;
    r.add_group(1);
    r.add(10, 0, 1.0f, 1);
    r.add(10, 0, 1.0f, 1);    // duplicate id
    r.add(11, 0, 1.0f, 999);  // missing target
    r.block();
    auto ev = r.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].id, 1);
    EXPECT_EQ(ev[0].parent, 0);
    EXPECT_EQ(ev[0].is_group, 1);
    EXPECT_EQ(ev[1].id, 10);
    EXPECT_EQ(ev[1].parent, 1);
    EXPECT_EQ(ev[1].ended, 0);
    auto g = r.garbage();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].kind(), 2u);
    EXPECT_EQ(std::get<garbage::RefusedSynth>(g[0].v).id, 10);
    EXPECT_EQ(std::get<garbage::RefusedSynth>(g[1].v).id, 11);
    EXPECT_EQ(r.handle.counters().synths.load(), 1u);
    EXPECT_EQ(r.handle.counters().groups.load(), 2u);
    EXPECT_EQ(r.bus(0, 0), 1.0f);
    EXPECT_EQ(r.out[0], 1.0f);

    r.send(cmd::Free{1});
    r.block();
    ev = r.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].id, 1);
    EXPECT_EQ(ev[0].ended, 1);
    EXPECT_EQ(ev[0].is_group, 1);
    EXPECT_EQ(ev[1].id, 10);
    EXPECT_EQ(ev[1].parent, 1);
    g = r.garbage();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].kind(), 1u);
    EXPECT_EQ(g[1].kind(), 0u);
    EXPECT_EQ(r.handle.counters().synths.load(), 0u);
}

TEST(Engine, ControlsMapsRunUGenCommandsAndBuses) {
    Rig r;
    ProbeSynth* p = r.add(5, 0, 1.0f);
    r.send(cmd::SetControl{5, 0, 0.25f});
    r.send(cmd::MapControl{1, 5, 3, 7});
    dsp::UGenCommand uc;
    uc.count = 2;
    uc.values[0] = 1.5f;
    r.send(cmd::UGenCmd{5, 4, uc});
    r.send(cmd::SetBus{0.75f, 3});
    r.send(cmd::SetBus{9.0f, 16});  // past the last control bus: nothing
    r.block();
    EXPECT_EQ(p->node_id, 5);
    EXPECT_EQ(p->value(), 0.25f);
    EXPECT_EQ(r.out[0], 0.25f);
    EXPECT_EQ(p->mapped_index, 3u);
    EXPECT_EQ(p->mapped_bus, 7);
    EXPECT_EQ(p->mapped_rate, 1);
    EXPECT_EQ(p->last_ugen, 4u);
    EXPECT_EQ(p->last_cmd.values[0], 1.5f);
    EXPECT_EQ(r.handle.control_bus(3), 0.75f);

    r.send(cmd::Run{0, 0});  // pausing the root silences everything
    r.block();
    EXPECT_EQ(r.out[0], 0.0f);
    EXPECT_EQ(p->calls(), 1u);
}

TEST(Engine, TimedBundleSplitsTheBlockAtItsFrame) {
    Rig r;
    ProbeSynth* p = r.add(1, 0, 1.0f);
    r.block();  // frames 0..63
    auto late = std::make_unique<ProbeSynth>(0, 2.0f);
    ProbeSynth* q = late.get();
    r.send(bundle(64 + 10, list_of(cmd::AddSynth{1, 2, 0, std::move(late), {}})));
    r.block();  // frames 64..127
    ASSERT_EQ(p->calls(), 3u);
    EXPECT_EQ(p->call(1).offset, 0u);
    EXPECT_EQ(p->call(1).frames, 10u);
    EXPECT_EQ(p->call(2).offset, 10u);
    EXPECT_EQ(p->call(2).frames, 54u);
    ASSERT_EQ(q->calls(), 1u);
    EXPECT_EQ(q->call(0).offset, 10u);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(r.out[2 * i], i < 10 ? 1.0f : 3.0f) << i;
    auto g = r.garbage();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].kind(), 5u);
    EXPECT_TRUE(std::get<garbage::BundleCmds>(g[0].v).cmds.empty())
        << "an applied bundle returns its emptied list";
}

TEST(Engine, BundleTiesRunInArrivalOrderAndEdgesWait) {
    Rig r;
    ProbeSynth* p = r.add(1, 0, 1.0f);
    r.send(bundle(20, list_of(cmd::SetControl{1, 0, 5.0f})));
    r.send(bundle(20, list_of(cmd::SetControl{1, 0, 7.0f})));
    r.send(bundle(64, list_of(cmd::SetControl{1, 0, 9.0f})));  // the next block's first frame
    r.block();
    ASSERT_EQ(p->calls(), 2u) << "no render between two bundles of the same frame";
    EXPECT_EQ(r.out[2 * 19], 1.0f);
    EXPECT_EQ(r.out[2 * 20], 7.0f);
    EXPECT_EQ(r.out[2 * 63], 7.0f);
    r.block();
    EXPECT_EQ(p->calls(), 3u);
    EXPECT_EQ(r.out[0], 9.0f);

    // A late bundle runs at offset 0 of the current block.
    r.send(bundle(3, list_of(cmd::SetControl{1, 0, 4.0f})));
    r.block();
    EXPECT_EQ(p->calls(), 4u);
    EXPECT_EQ(r.out[0], 4.0f);
}

TEST(Engine, BundleQueueHoldsAtMost1024) {
    Rig r;
    for (int i = 0; i < 1024; ++i) r.send(bundle(1'000'000 + i, list_of(cmd::SetBus{1.0f, 0})));
    r.block();
    CmdList two;
    two.push_back(cmd::SetBus{2.0f, 0});
    two.push_back(cmd::SetBus{3.0f, 1});
    r.send(bundle(5'000'000, std::move(two)));
    r.block();
    EXPECT_EQ(r.engine->scheduled(), 1024u);
    auto g = r.garbage();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].kind(), 5u);
    EXPECT_EQ(std::get<garbage::BundleCmds>(g[0].v).cmds.size(), 2u) << "a refused bundle keeps its commands";
}

TEST(Engine, FullCommandRingHandsTheCommandBack) {
    Rig r;
    for (int i = 0; i < 1024; ++i) ASSERT_FALSE(r.handle.send(cmd::SetBus{1.0f, 0}));
    auto back = r.handle.send(cmd::SetControl{42, 1, 2.5f});
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->tag(), 9u);
    EXPECT_EQ(std::get<cmd::SetControl>(back->v).id, 42);
    r.block();
    EXPECT_FALSE(r.handle.send(std::move(*back)));
}

TEST(Engine, TransportQueueAndClock) {
    Rig r;
    r.add_group(100);
    ProbeSynth* inside = r.add(101, 0, 1.0f, 100);
    r.send(cmd::TransportGroup{100});
    r.block();  // transport stopped: group paused, position stays 0
    EXPECT_EQ(inside->calls(), 0u);
    EXPECT_EQ(r.handle.clocks().transport_pos.load(), 0u);
    EXPECT_EQ(r.handle.clocks().frame_clock.load(), 64u);

    // A bundle touching the group goes to the transport queue; a bus write does not.
    r.send(bundle(30, list_of(cmd::SetControl{101, 0, 2.0f})));
    r.send(bundle(1'000'000, list_of(cmd::SetBus{1.0f, 0})));
    r.block();
    EXPECT_EQ(r.engine->scheduled_transport(), 1u);
    EXPECT_EQ(r.engine->scheduled(), 1u);
    EXPECT_EQ(r.handle.clocks().transport_pos.load(), 0u) << "a stopped transport stands still";
    EXPECT_EQ(r.engine->origin(), 128u);

    // Start at offset 20 of a block in which it was stopped: origin += 20.
    r.send(bundle(128 + 20, list_of(cmd::TransportRun{1})));
    r.block();
    EXPECT_EQ(r.engine->origin(), 148u);
    EXPECT_EQ(r.handle.clocks().transport_pos.load(), 44u);
    EXPECT_EQ(inside->calls(), 1u);
    EXPECT_EQ(inside->call(0).offset, 20u);

    // Stop at offset 40 of a running block: origin += 24 at the end. The
    // transport-timed bundle (transport frame 30) has run by now.
    r.send(bundle(192 + 40, list_of(cmd::TransportRun{0})));
    r.block();
    EXPECT_EQ(r.engine->origin(), 148u + 24u);
    EXPECT_EQ(inside->value(), 2.0f) << "the transport-timed bundle ran while the transport ran";
    EXPECT_EQ(r.engine->scheduled_transport(), 0u);

    // Negative id clears the group and unpauses it whatever the transport does.
    r.send(cmd::TransportGroup{-1});
    r.block();
    EXPECT_FALSE(r.engine->tree().slot(r.engine->tree().find(100)).paused);
}

TEST(Engine, ClearSchedReturnsEveryBundleTimedFirst) {
    Rig r;
    r.add_group(100);
    r.add(101, -1, 0.0f, 100);
    r.send(cmd::TransportGroup{100});
    r.block();
    for (int i = 0; i < 3; ++i) r.send(bundle(1'000'000 + i, list_of(cmd::SetBus{1.0f, 0})));
    for (int i = 0; i < 2; ++i) {
        CmdList two;
        two.push_back(cmd::SetControl{101, 0, 1.0f});
        two.push_back(cmd::SetBus{1.0f, 0});
        r.send(bundle(1'000'000 + i, std::move(two)));
    }
    r.send(cmd::ClearSched{});
    r.block();
    auto g = r.garbage();
    ASSERT_EQ(g.size(), 5u);
    const std::size_t sizes[] = {1, 1, 1, 2, 2};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(g[i].kind(), 5u);
        EXPECT_EQ(std::get<garbage::BundleCmds>(g[i].v).cmds.size(), sizes[i]) << i;
    }
}

TEST(Engine, SetBufferSwapsAndHandsTheOldOneBack) {
    Rig r(0, Limits{16, 4, 8, 32});
    auto b1 = dsp::Buffer::make({1, 2}, 1, 2, 48000);
    auto b2 = dsp::Buffer::make({3, 4}, 1, 2, 48000);
    r.send(cmd::SetBuffer{2, b1});
    r.send(cmd::SetBuffer{2, b2});
    r.send(cmd::SetBuffer{5, b1});  // past the pool: straight back
    r.block();
    EXPECT_EQ(r.engine->buffer_slot(2), b2);
    auto g = r.garbage();
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(std::get<garbage::ReleasedBuffer>(g[0].v).buffer, b1);
    EXPECT_EQ(std::get<garbage::ReleasedBuffer>(g[1].v).buffer, b1);
}

TEST(Engine, DoneActionsAndRepliesAfterTheBlock) {
    Rig r;
    auto p = std::make_unique<ProbeSynth>(0, 1.0f);
    p->done_code = 2;
    p->done_after = 2;
    p->replies = true;
    r.send(cmd::AddSynth{1, 7, 0, std::move(p), {}});
    r.block();
    r.events();
    auto reply = r.handle.pop_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->node_id, 7);
    EXPECT_EQ(reply->reply_id, 1);
    r.block();
    auto ev = r.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 7);
    EXPECT_EQ(ev[0].ended, 1);
    auto g = r.garbage();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].kind(), 0u);
    EXPECT_FALSE(r.handle.pop_reply()) << "a synth freed by its done action has no slot to drain";
}

// How many times the server loop's wake-up was signalled since the last look
// (the eventfd's counter, taken).
std::uint64_t wake_signals(const EngineHandle& h) {
    std::uint64_t n = 0;
    return ::read(h.loop_wake()->fd(), &n, sizeof n) == sizeof n ? n : 0;
}

TEST(Engine, ABlockWakesTheServerLoopOnceAndOnlyWhenItHandedSomethingBack) {
    Rig r;
    r.add(1, 0, 1.0f);
    r.block();
    EXPECT_EQ(r.handle.loop_wake()->fd(), -1) << "nothing opens the wake-up but a server loop";
    r.events();
    ASSERT_TRUE(r.handle.loop_wake()->open().ok());
    const int fd = r.handle.loop_wake()->fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(r.handle.loop_wake()->open().value(), fd) << "opened once";

    struct Case {
        const char* what;
        std::function<void()> cause;
        std::uint64_t signals;
    };
    const auto set_control = [&] { r.send(cmd::SetControl{1, 0, 0.5f}); };
    const Case cases[] = {
        {"an idle block", [] {}, 0},
        {"a command that hands nothing back", set_control, 0},
        {"two node events", [&] { r.add(2, 0, 1.0f), r.add(3, 0, 1.0f); }, 1},
        {"garbage alone (a refused duplicate)", [&] { r.add(2, 0, 1.0f); }, 1},
        {"idle again", [] {}, 0},
        {"a reply", [&] { r.add(4, 0, 1.0f)->replies = true; }, 1},
        {"a reply every block", [] {}, 1},
        {"events, garbage and a reply at once", [&] { r.send(cmd::Free{2}), r.send(cmd::Free{3}); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.cause();
        r.block();
        EXPECT_EQ(wake_signals(r.handle), c.signals);
        r.events();
        r.garbage();
        while (r.handle.pop_reply()) {
        }
    }
}

TEST(Engine, OutputInterleavingAndHardwareInput) {
    Rig r(0, Limits{16, 4, 8, 32}, nullptr, 2);
    auto [tx, rx] = make_ring<float>(2 * 512);
    r.engine->attach_input(std::move(rx), 2);
    for (int i = 0; i < 40; ++i) {  // 20 frames of two channels; the rest of the block is silence
        float v = static_cast<float>(i);
        ASSERT_TRUE(tx.try_push(v));
    }
    r.add(1, 0, 0.5f);
    r.add(2, 1, -0.5f);
    r.block();
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(r.out[2 * i], 0.5f);
        EXPECT_EQ(r.out[2 * i + 1], -0.5f);
    }
    EXPECT_EQ(r.bus(2, 3), 6.0f);
    EXPECT_EQ(r.bus(3, 3), 7.0f);
    EXPECT_EQ(r.bus(2, 25), 0.0f);

    // An output slice holding a partial frame leaves it untouched.
    std::vector<float> odd(5, -9.0f);
    r.engine->process_block(odd);
    EXPECT_EQ(odd[3], -0.5f);
    EXPECT_EQ(odd[4], -9.0f);
}

TEST(Engine, TapsTableAndMeters) {
    auto seg = Segment::in_memory_full(16, 2, 256);
    Rig r(0, Limits{16, 4, 8, 32}, seg);
    r.add(1, 3, 0.5f);
    r.send(cmd::SetTap{3, 1});
    r.block();
    EXPECT_EQ(seg->bus_tap_table()[3], 1);
    const std::uint64_t expect_pos[] = {64, 128, 192, 256, 320};
    EXPECT_EQ(seg->tap_write_pos(1).load(), expect_pos[0]);
    for (int b = 1; b < 5; ++b) {
        r.block();
        EXPECT_EQ(seg->tap_write_pos(1).load(), expect_pos[b]);
    }
    EXPECT_EQ(seg->tap_write_pos(0).load(), 0u) << "an unrouted tap does not move";
    EXPECT_EQ(seg->tap_samples(1)[0], 0.5f);
    EXPECT_EQ(seg->meters()[3], 0.5f);
    std::vector<float> latest(128);
    auto [ok, w] = seg->tap_read_latest(1, latest.data(), 128);
    EXPECT_TRUE(ok);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(latest[127], 0.5f);
    EXPECT_EQ(seg->frame_clock(), 320u);

    r.send(cmd::SetTap{7, 1});
    r.send(cmd::Free{1});
    r.block();
    EXPECT_EQ(seg->bus_tap_table()[3], -1);
    EXPECT_EQ(seg->bus_tap_table()[7], 1);
    r.send(cmd::SetTap{200, 1});
    r.block();
    EXPECT_EQ(r.engine->tap_route(1), 200);
    EXPECT_EQ(seg->bus_tap_table()[7], -1) << "the old bus is released; a bus past the table gets no entry";

    // Two taps on one bus: moving one of them leaves the bus's entry to the
    // other; the entry clears once no tap routes the bus.
    r.send(cmd::SetTap{5, 0});
    r.send(cmd::SetTap{5, 1});
    r.block();
    EXPECT_EQ(seg->bus_tap_table()[5], 1);
    r.send(cmd::SetTap{6, 1});
    r.block();
    EXPECT_EQ(seg->bus_tap_table()[5], 0) << "tap 0 still routes bus 5";
    EXPECT_EQ(seg->bus_tap_table()[6], 1);
    r.send(cmd::SetTap{-1, 0});
    r.block();
    EXPECT_EQ(seg->bus_tap_table()[5], -1);

    // A silent bus's meter falls by a factor of 10 per second of blocks.
    const float before = seg->meters()[3];
    for (int b = 0; b < 750; ++b) r.block();  // 750 blocks = 1 s at 48 kHz
    EXPECT_NEAR(seg->meters()[3] / before, 0.1f, 1e-4f);
}

// Another process may write anything into the segment between two blocks: a
// tap position off the 64-sample grid or far ahead, a meter of infinity. The
// engine writes where its own count says, inside the tap's ring, publishes
// that count again and decays its own meter; tap 1, which follows tap 0 in
// the segment, is left alone.
TEST(Engine, SegmentWritesByOthersDoNotSteerTheEngine) {
    struct Case {
        const char* what;
        std::uint64_t written;
    };
    for (const Case c : {Case{"off the grid", 16383}, Case{"last sample of the ring", 255},
                         Case{"far ahead", 0xFFFFFFFFFFFFFFC1u}}) {
        SCOPED_TRACE(c.what);
        auto seg = Segment::in_memory_full(16, 2, 256);
        Rig r(0, Limits{16, 4, 8, 32}, seg);
        r.add(1, 3, 0.5f);
        r.send(cmd::SetTap{3, 0});
        r.block();
        ASSERT_EQ(seg->tap_write_pos(0).load(), 64u);
        // Tap 1 stays unrouted: its header and samples must keep these bytes.
        auto* neighbour = reinterpret_cast<std::uint8_t*>(seg->tap_samples(1)) - 64;
        std::memset(neighbour, 0xA5, 64 + 4 * 256);
        const std::vector<std::uint8_t> before(neighbour, neighbour + 64 + 4 * 256);

        seg->tap_write_pos(0).store(c.written);
        seg->meters()[3] = std::numeric_limits<float>::infinity();
        r.block();
        EXPECT_EQ(seg->tap_write_pos(0).load(), 128u);
        for (std::size_t i = 0; i < 256; ++i)
            EXPECT_EQ(seg->tap_samples(0)[i], i < 128 ? 0.5f : 0.0f) << "sample " << i;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), neighbour)) << "tap 1 was written";
        EXPECT_EQ(seg->meters()[3], 0.5f);
    }
}

TEST(Engine, ParallelGroupRendersBitIdenticalWithAndWithoutWorkers) {
    auto render = [](std::size_t workers) {
        Rig r(workers, Limits{128, 4, 64, 32});
        auto pair = engine_pair_full(2, workers, nullptr, 64, 16, 48000.0f, Limits{128, 4, 64, 32});
        r.engine = std::move(pair.first);
        r.handle = std::move(pair.second);
        r.send(cmd::AddGroup{1, 1, 0, node::Group::with_capacity(64)});
        r.send(cmd::SetParallel{1, 1});
        node::BusUsage mix_usage{0, node::BusUsage::bit(0), false};
        for (int i = 0; i < 40; ++i) {
            const int bus = 2 + i;
            mix_usage.reads |= node::BusUsage::bit(static_cast<unsigned>(bus));
            r.send(cmd::AddSynth{1, 10 + i, 1, std::make_unique<tw_test::ToneSynth>(bus, 100.0 + 37.0 * i),
                                 node::BusUsage{0, node::BusUsage::bit(static_cast<unsigned>(bus)), false}});
        }
        r.send(cmd::AddSynth{1, 99, 1, std::make_unique<tw_test::MixSynth>(2, 40, 0, 0.05f), mix_usage});
        std::vector<float> all;
        for (int b = 0; b < 300; ++b) {
            r.block();
            all.insert(all.end(), r.out.begin(), r.out.end());
        }
        return all;
    };
    const auto seq = render(0);
    const auto par = render(4);
    ASSERT_EQ(seq.size(), par.size());
    EXPECT_NE(seq[2 * 100], 0.0f);
    for (std::size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], par[i]) << "sample " << i;
}

TEST(Engine, EveryBusWrittenInABlockStartsTheNextOneAtZero) {
    // Each synth adds to its own bus; freeing some must leave their buses
    // silent from the next block on, whichever thread wrote them, while the
    // others keep adding from zero (not onto last block's sum).
    for (const std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(workers);
        Rig r(workers, Limits{64, 8, 16, 32});
        r.add_group(1);
        r.send(cmd::SetParallel{1, 1});
        for (int b = 0; b < 6; ++b) r.add(10 + b, 2 + b, 0.25f * static_cast<float>(b + 1), 1);
        r.block();
        r.block();
        for (int b = 0; b < 6; ++b)
            for (std::size_t f : {std::size_t{0}, std::size_t{63}})
                ASSERT_EQ(r.engine->buses().audio_in(2 + b)[f], 0.25f * static_cast<float>(b + 1)) << b;
        r.send(cmd::Free{11});
        r.send(cmd::Free{14});
        r.block();
        for (int b = 0; b < 6; ++b) {
            const float expect = (b == 1 || b == 4) ? 0.0f : 0.25f * static_cast<float>(b + 1);
            for (std::size_t f = 0; f < 64; ++f) ASSERT_EQ(r.engine->buses().audio_in(2 + b)[f], expect) << b;
        }
        for (std::size_t f = 0; f < 64; ++f) ASSERT_EQ(r.engine->buses().audio_in(0)[f], 0.0f);
    }
}

namespace {

// A ToneSynth whose first call waits (up to 20 s) until `threads` synths of
// its stage have begun their first call: each rendering thread holds at most
// one child at a time, so the stage can only pass once that many distinct
// threads (the audio thread and every worker) have taken a child. A wait that
// gives up is counted in `gave_up`.
class GatedTone : public tw_test::ToneSynth {
  public:
    GatedTone(int bus, double freq, std::atomic<std::size_t>& started, std::size_t threads,
              std::atomic<std::size_t>& gave_up)
        : ToneSynth(bus, freq), started_(started), threads_(threads), gave_up_(gave_up) {}
    void process(const dsp::ProcessCtx& ctx) noexcept override {
        if (!opened_) {
            opened_ = true;
            started_.fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (started_.load() < threads_) {
                if (std::chrono::steady_clock::now() >= give_up) {
                    gave_up_.fetch_add(1);
                    break;
                }
                std::this_thread::yield();
            }
        }
        ToneSynth::process(ctx);
    }

  private:
    std::atomic<std::size_t>& started_;
    std::size_t threads_;
    std::atomic<std::size_t>& gave_up_;
    bool opened_ = false;
};

// A parallel group of eight gated tones on buses 2..9 and a mix of them into
// bus 0, on an engine with `workers` DSP workers.
struct GatedRig : Rig {
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> gave_up{0};
    explicit GatedRig(std::size_t workers) : Rig(workers, Limits{32, 4, 16, 32}) {
        auto pair = engine_pair_full(2, workers, nullptr, 16, 16, 48000.0f, Limits{32, 4, 16, 32});
        engine = std::move(pair.first);
        handle = std::move(pair.second);
        send(cmd::AddGroup{1, 1, 0, node::Group::with_capacity(16)});
        send(cmd::SetParallel{1, 1});
        node::BusUsage mix_usage{0, node::BusUsage::bit(0), false};
        for (int i = 0; i < 8; ++i) {
            const auto bus = static_cast<unsigned>(2 + i);
            mix_usage.reads |= node::BusUsage::bit(bus);
            send(cmd::AddSynth{
                1, 10 + i, 1,
                std::make_unique<GatedTone>(static_cast<int>(bus), 200.0 + 51.0 * i, started, workers + 1, gave_up),
                node::BusUsage{0, node::BusUsage::bit(bus), false}});
        }
        send(cmd::AddSynth{1, 99, 1, std::make_unique<tw_test::MixSynth>(2, 8, 0, 0.1f), mix_usage});
    }
    std::vector<float> blocks(int n) {
        std::vector<float> all;
        for (int b = 0; b < n; ++b) {
            block();
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    }
};

}  // namespace

// Every worker takes children of a stage, parks when the stages stop and is
// woken by the next one; the output stays the serial render's, bit for bit.
TEST(Engine, EveryWorkerRendersItsShareParksAndIsWoken) {
    constexpr std::size_t kWorkers = 3;
    GatedRig serial(0);
    GatedRig par(kWorkers);
    WorkerPool& pool = par.engine->workers();
    ASSERT_EQ(pool.size(), kWorkers);

    // The park counts are read before the last block: a worker may park
    // as soon as that block's stage ends, before this thread runs again,
    // and a parked worker does not park a second time until it is woken.
    auto want = serial.blocks(20);
    auto got = par.blocks(19);
    std::vector<WorkerPool::Counts> before;
    for (std::size_t w = 0; w < kWorkers; ++w) before.push_back(pool.counts(w));
    const auto last = par.blocks(1);
    got.insert(got.end(), last.begin(), last.end());
    ASSERT_EQ(got, want);
    EXPECT_EQ(par.gave_up.load(), 0u) << "the gate timed out: not every thread took a child";
    ASSERT_NE(want[2 * 10], 0.0f);
    std::uint64_t children = 0;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        EXPECT_GE(pool.counts(w).children, 1u) << "worker " << w << " took no child";
        children += pool.counts(w).children;
    }
    // 20 blocks of 8 tones and 1 mix; the audio thread takes the rest.
    EXPECT_LE(children, 20u * 9u);

    // With no stage to run, every worker parks again; the next stage wakes each.
    // (A worker yields 64 times before it parks; on a loaded machine each
    // yield may wait for others' time slices, so the wait is generous.)
    for (int i = 0; i < 1500; ++i) {
        bool all_parked = true;
        for (std::size_t w = 0; w < kWorkers; ++w)
            all_parked = all_parked && pool.counts(w).parks > before[w].parks;
        if (all_parked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::size_t w = 0; w < kWorkers; ++w) {
        EXPECT_GT(pool.counts(w).parks, before[w].parks) << "worker " << w << " did not park";
        before[w] = pool.counts(w);
    }
    want = serial.blocks(5);
    EXPECT_EQ(par.blocks(5), want);
    for (std::size_t w = 0; w < kWorkers; ++w)
        EXPECT_GT(pool.counts(w).wakes, before[w].wakes) << "worker " << w << " was not woken";

    // Dropping the engine wakes and joins the parked workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    par.engine.reset();
}

// Chains of groups nested far deeper than a thread's stack could recurse, one
// chain per thread under a parallel group: every thread that renders a stage
// (the audio thread alone, or with its workers) walks a chain to the synth at
// its end, which writes a bus of its own.
TEST(Engine, DeepChainsOfGroupsInAParallelGroupRenderOnEveryThread) {
    constexpr int kChains = 4;
    constexpr std::int32_t kDepth = 30000;
    for (const std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(workers);
        Rig r(workers, Limits{kChains * (kDepth + 1) + 2, 8, 4, 32});
        // Commands go in ring loads, a block between them.
        const auto push = [&](Cmd c) {
            if (r.handle.cmd_room() == 0) {
                r.block();
                (void)r.events();
            }
            r.send(std::move(c));
        };
        push(cmd::AddGroup{1, 1, 0, node::Group::with_capacity(kChains)});
        push(cmd::SetParallel{1, 1});
        for (int c = 0; c < kChains; ++c) {
            std::int32_t parent = 1;
            for (std::int32_t d = 0; d < kDepth; ++d) {
                const std::int32_t id = 1000 + c * kDepth + d;
                push(cmd::AddGroup{1, id, parent, node::Group::with_capacity(1)});
                parent = id;
            }
            const auto bus = static_cast<unsigned>(2 + c);
            push(cmd::AddSynth{1, 500 + c, parent, std::make_unique<ProbeSynth>(static_cast<int>(bus), 0.5f),
                               node::BusUsage{0, node::BusUsage::bit(bus), false}});
        }
        for (int b = 0; b < 3; ++b) {
            r.block();
            (void)r.events();
        }
        for (int c = 0; c < kChains; ++c) EXPECT_EQ(r.bus(2 + static_cast<std::size_t>(c), 9), 0.5f) << c;
    }
}

// ---- block cycle under load ----------------------------------------------------------

namespace {

// Takes at least `spin` of wall time on every call, so a block that renders it
// lasts at least that long, and at least `command_spin` on every UGen command.
class SpinSynth : public ProbeSynth {
  public:
    explicit SpinSynth(std::chrono::microseconds spin,
                       std::chrono::microseconds command_spin = std::chrono::microseconds(0))
        : ProbeSynth(-1, 0.0f), spin_(spin), command_spin_(command_spin) {}
    void process(const dsp::ProcessCtx& ctx) noexcept override {
        wait(spin_);
        ProbeSynth::process(ctx);
    }
    void ugen_command(std::uint32_t ugen, const dsp::UGenCommand& c) noexcept override {
        wait(command_spin_);
        ++commands;
        ProbeSynth::ugen_command(ugen, c);
    }
    std::size_t commands = 0;

  private:
    static void wait(std::chrono::microseconds d) noexcept {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    std::chrono::microseconds spin_;
    std::chrono::microseconds command_spin_;
};

}  // namespace

TEST(Engine, BlockLoadBucketsFollowTheirUpperEdges) {
    struct Case {
        float load;
        std::size_t bucket;
    };
    for (const Case c :
         {Case{0.0f, 0}, Case{0.1f, 0}, Case{0.1001f, 1}, Case{0.95f, 9}, Case{1.0f, 9}, Case{1.0001f, 10},
          Case{2.0f, 12}, Case{2.5f, 13}, Case{8.0f, 14}, Case{8.01f, 15}, Case{1e9f, 15}})
        EXPECT_EQ(block_load_bucket(c.load), c.bucket) << c.load;
    EXPECT_EQ(kBlockLoadBuckets, 16u);
    EXPECT_EQ(block_load_bucket(1.0001f), block_load_bucket(1.0f) + 1)
        << "the overrun buckets start past 1.0";
}

// Every block lands in one bucket; blocks held up by a slow synth land past
// two periods, are counted as overruns and raise the worst-block figure.
TEST(Engine, BlockTimeHistogramCountsEveryBlockAndItsOverruns) {
    Rig r;
    const std::size_t first_overrun = block_load_bucket(1.0f) + 1;
    const std::size_t past_two = block_load_bucket(2.0f) + 1;
    // 3 ms is more than two 1.33 ms periods at 48 kHz.
    r.send(cmd::AddSynth{0, 7, 0, std::make_unique<SpinSynth>(std::chrono::microseconds(3000)), {}});
    for (int i = 0; i < 3; ++i) r.block();
    r.send(cmd::Free{7});
    for (int i = 0; i < 10; ++i) r.block();

    Counters& c = r.handle.counters();
    const auto counts = c.block_load_counts();
    std::uint64_t total = 0, overruns = 0, slow = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        total += counts[i];
        if (i >= first_overrun) overruns += counts[i];
        if (i >= past_two) slow += counts[i];
    }
    EXPECT_EQ(total, 13u);
    EXPECT_EQ(overruns, c.overruns.load());
    EXPECT_GE(slow, 3u);
    EXPECT_GE(c.worst_load.load(), 2.0f);
    EXPECT_LT(c.worst_command_load.load(), c.worst_load.load())
        << "the synth's time is rendering, not commands";
}

// With a budget, a block applies commands only while it lasts, but always at
// least one; without one it applies everything queued when it began.
TEST(Engine, CommandBudgetLeavesTheRestQueuedInOrder) {
    for (const float budget : {0.0f, 1e-9f}) {
        SCOPED_TRACE(budget);
        Limits limits{64, 8, 16, 32};
        limits.command_budget = budget;
        Rig r(0, limits);
        for (std::uint64_t i = 0; i < 5; ++i) r.send(cmd::SetBus{static_cast<float>(i + 1), 0});
        r.block();
        EXPECT_EQ(r.handle.control_bus(0), budget == 0.0f ? 5.0f : 1.0f);
        for (int i = 0; i < 4; ++i) r.block();
        EXPECT_EQ(r.handle.control_bus(0), 5.0f) << "the rest follows, in order";
    }
}

// A sender that refills the ring faster than the engine applies: each block
// applies at most what was queued when it began (the ring's capacity), so a
// block ends however fast the sender refills.
TEST(Engine, BlockAppliesAtMostWhatWasQueuedWhenItBegan) {
    Rig r;
    auto owned = std::make_unique<SpinSynth>(std::chrono::microseconds(0), std::chrono::microseconds(5));
    SpinSynth* slow = owned.get();
    r.send(cmd::AddSynth{0, 7, 0, std::move(owned), {}});
    r.block();
    constexpr std::size_t kTotal = 8 * kCmdRing;
    std::atomic<bool> filled{false};
    std::thread sender([&] {
        for (std::size_t sent = 0; sent < kTotal;) {
            if (!r.handle.send(cmd::UGenCmd{7, 0, {}}))
                ++sent;
            else
                filled.store(true, std::memory_order_relaxed);
        }
    });
    while (!filled.load(std::memory_order_relaxed)) std::this_thread::yield();
    std::size_t before = 0, most = 0;
    while (before < kTotal) {
        r.block();
        most = std::max(most, slow->commands - before);
        before = slow->commands;
    }
    sender.join();
    EXPECT_LE(most, kCmdRing);
}

// ---- bundles that only add nodes ------------------------------------------------

// A bundle whose commands only add nodes does not stop the calls of synths
// that render the same across a call boundary; the nodes it adds start at
// its frame. Anything else still splits the block.
TEST(Engine, BundleThatOnlyAddsNodesStartsThemAtItsFrameWithoutSplitting) {
    struct Case {
        const char* name;
        bool free_synth;  // the synth already playing renders the same across splits
        bool mapped;      // ... until one of its controls is mapped
        std::uint8_t add_action;
        bool also_set;  // the bundle also sets a control
        bool split;
    };
    const Case cases[] = {
        {"adds only", true, false, 1, false, false},
        {"adds before the playing synth", true, false, 2, false, false},
        {"a synth that needs every call", false, false, 1, false, true},
        {"a mapped control", true, true, 1, false, true},
        {"a replace", true, false, 4, false, true},
        {"a control set as well", true, false, 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        auto first = std::make_unique<ProbeSynth>(0, 1.0f);
        ProbeSynth* p = first.get();
        p->free_of_splits = c.free_synth;
        r.send(cmd::AddSynth{1, 1, 0, std::move(first), {}});
        if (c.mapped) r.send(cmd::MapControl{0, 1, 1, 5});
        r.block();
        auto late = std::make_unique<ProbeSynth>(0, 2.0f);
        ProbeSynth* q = late.get();
        q->free_of_splits = true;
        const std::int32_t target = c.add_action >= 2 ? 1 : 0;
        CmdList cmds = list_of(cmd::AddSynth{c.add_action, 2, target, std::move(late), {}});
        if (c.also_set) cmds.push_back(cmd::SetControl{1, 0, 1.0f});
        r.send(bundle(64 + 10, std::move(cmds)));
        r.block();
        const bool replaced = c.add_action >= 4;
        // A replaced synth ends at the bundle's frame.
        ASSERT_EQ(p->calls(), c.split && !replaced ? 3u : 2u);
        if (c.split) {
            EXPECT_EQ(p->call(1).frames, 10u);
            if (!replaced) {
                EXPECT_EQ(p->call(2).offset, 10u);
            }
        } else {
            EXPECT_EQ(p->call(1).offset, 0u);
            EXPECT_EQ(p->call(1).frames, 64u);
        }
        ASSERT_EQ(q->calls(), 1u);
        EXPECT_EQ(q->call(0).offset, 10u);
        EXPECT_EQ(q->call(0).frames, 54u);
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(r.out[2 * i], i < 10 ? 1.0f : (replaced ? 2.0f : 3.0f)) << i;
        // From the next block on the new synth renders whole blocks.
        r.block();
        ASSERT_EQ(q->calls(), 2u);
        EXPECT_EQ(q->call(1).offset, 0u);
        EXPECT_EQ(q->call(1).frames, 64u);
    }
}

TEST(Engine, DeferredStartEndsWithItsBlockAlsoForAPausedSynth) {
    Rig r;
    auto first = std::make_unique<ProbeSynth>(0, 1.0f);
    first->free_of_splits = true;
    r.send(cmd::AddSynth{1, 1, 0, std::move(first), {}});
    r.add_group(7);
    r.send(cmd::Run{0, 7});
    r.block();
    // Added at frame 30 into the paused group: it renders nothing this block.
    auto late = std::make_unique<ProbeSynth>(0, 2.0f);
    ProbeSynth* q = late.get();
    q->free_of_splits = true;
    r.send(bundle(64 + 30, list_of(cmd::AddSynth{1, 2, 7, std::move(late), {}})));
    r.block();
    EXPECT_EQ(q->calls(), 0u);
    r.send(cmd::Run{1, 7});
    r.block();
    ASSERT_EQ(q->calls(), 1u);
    EXPECT_EQ(q->call(0).offset, 0u) << "the start applies to its own block only";
    EXPECT_EQ(q->call(0).frames, 64u);
    EXPECT_EQ(r.out[0], 3.0f);
}

namespace {

// Grains as a score plays them: a sine under a short straight envelope that
// frees its synth, on both outputs, started by bundles at frames all over
// the blocks (several in one block, two on one frame, the last frame).
std::vector<float> render_grains(bool with_needy_synth) {
    const std::string text = tw_test::grain_json(0.03f, 0.002f, 0.004f, 2);
    auto compiled = synthdef::compile_json(text);
    EXPECT_TRUE(compiled.ok()) << compiled.error();
    if (!compiled.ok()) return {};
    const auto def = std::make_shared<synthdef::SynthDef>(*compiled.value());
    Rig r(0, Limits{256, 4, 32, 32});
    if (with_needy_synth) {
        // Silent, but it needs every call, so every bundle splits the block.
        r.send(cmd::AddSynth{0, 9, 0, std::make_unique<ProbeSynth>(-1, 0.0f), {}});
    }
    std::vector<float> all;
    std::int32_t id = 100;
    std::uint64_t rng = 12345;
    for (std::uint64_t b = 0; b < 120; ++b) {
        rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::size_t grains = (rng >> 60) % 4;
        for (std::size_t g = 0; g < grains; ++g) {
            rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
            std::size_t frame = (rng >> 40) % 64;
            if (g == 1 && b % 5 == 0) frame = 63;
            if (g == 2 && b % 3 == 0) frame = (rng >> 40) % 64;  // may repeat a frame
            auto s = std::make_unique<node::UGenSynth>(def, 1, 48000.0f);
            s->set_control(0, 200.0f + static_cast<float>((rng >> 20) % 1800));
            r.send(bundle(b * 64 + frame, list_of(cmd::AddSynth{
                                              static_cast<std::uint8_t>(id % 2), id, 0, std::move(s), {}})));
            ++id;
        }
        r.block();
        all.insert(all.end(), r.out.begin(), r.out.end());
    }
    return all;
}

}  // namespace

TEST(Engine, GrainsStartedInsideBlocksSoundTheSameWithOrWithoutSplits) {
    const std::vector<float> free = render_grains(false);
    const std::vector<float> split = render_grains(true);
    ASSERT_EQ(free.size(), split.size());
    std::size_t sounding = 0;
    for (std::size_t i = 0; i < free.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(free[i]), std::bit_cast<std::uint32_t>(split[i]))
            << "sample " << i;
        sounding += free[i] != 0.0f ? 1 : 0;
    }
    EXPECT_GT(sounding, free.size() / 4);
}

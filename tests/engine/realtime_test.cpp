// The audio thread's contract: process_block never allocates, frees or locks,
// and memory it cannot hand back is abandoned rather than freed.
#include <gtest/gtest.h>

#include <thread>

#include "src/engine/engine.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/test_synths.hpp"

// Records abandoned when both the garbage ring and its overflow list are full
// are deliberately never reclaimed; the leak checker would report them.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

CmdList one(Cmd c) {
    CmdList l;
    l.push_back(std::move(c));
    return l;
}

}  // namespace

TEST(Realtime, ProcessBlockNeitherAllocatesNorFreesNorLocks) {
    for (std::size_t workers : {0u, 4u}) {
        auto seg = Segment::in_memory_full(16, 2, 256);
        auto [engine, handle] = engine_pair_full(2, workers, seg, 64, 16, 48000.0f, Limits{256, 8, 64, 32});
        std::vector<float> out(128);

        // Everything a command carries is built here, on the "server" side.
        std::vector<Cmd> cmds;
        cmds.push_back(cmd::AddGroup{1, 1, 0, node::Group::with_capacity(64)});
        cmds.push_back(cmd::SetParallel{1, 1});
        for (int i = 0; i < 32; ++i)
            cmds.push_back(cmd::AddSynth{1, 100 + i, 1,
                                         std::make_unique<tw_test::ToneSynth>(2 + i, 200.0 + i),
                                         node::BusUsage{0, node::BusUsage::bit(2u + i), false}});
        auto done = std::make_unique<tw_test::ProbeSynth>(0, 0.1f);
        done->done_code = 2;
        done->done_after = 3;
        done->replies = true;
        cmds.push_back(cmd::AddSynth{1, 50, 0, std::move(done), {}});
        cmds.push_back(
            cmd::AddSynth{1, 100, 0, std::make_unique<tw_test::ProbeSynth>(0, 1.0f), {}});  // refused
        cmds.push_back(cmd::SetBuffer{1, dsp::Buffer::make({0.0f}, 1, 1, 48000)});
        cmds.push_back(cmd::SetBuffer{1, dsp::Buffer::make({1.0f}, 1, 1, 48000)});
        cmds.push_back(cmd::SetTap{2, 0});
        cmds.push_back(cmd::Bundle{200, one(cmd::Free{105})});
        cmds.push_back(cmd::Bundle{300, one(cmd::Move{2, 110, 0})});
        cmds.push_back(cmd::Bundle{100, one(cmd::AddGroup{0, 2, 1, node::Group::with_capacity(4)})});
        cmds.push_back(cmd::TransportGroup{2});
        cmds.push_back(cmd::Bundle{5000, one(cmd::SetControl{120, 0, 1.0f})});
        cmds.push_back(cmd::Bundle{900000, one(cmd::SetBus{1.0f, 1})});
        cmds.push_back(cmd::Bundle{0, one(cmd::Bundle{700, one(cmd::FreeAll{2})})});
        cmds.push_back(cmd::TransportRun{1});
        for (auto& c : cmds) ASSERT_FALSE(handle.send(std::move(c)));
        cmds.clear();
        // The sender side's second batch, applied mid-run.
        std::vector<Cmd> later;
        later.push_back(cmd::DeepFree{1});
        later.push_back(cmd::ClearSched{});
        later.push_back(cmd::TransportRun{0});
        later.push_back(cmd::FreeAll{0});

        tw_test::g_allocs = 0;
        tw_test::g_frees = 0;
        tw_test::g_locks = 0;
        for (int b = 0; b < 40; ++b) {
            if (b == 20) {
                for (auto& c : later) ASSERT_FALSE(handle.send(std::move(c)));
            }
            {
                tw_test::WatchThisThread watch;
                engine->process_block(out);
            }
        }
        EXPECT_EQ(tw_test::g_allocs.load(), 0) << workers << " workers";
        EXPECT_EQ(tw_test::g_frees.load(), 0) << workers << " workers";
        EXPECT_EQ(tw_test::g_locks.load(), 0) << workers << " workers";
        // The work really happened: garbage came back and the tree emptied.
        int garbage = 0;
        while (handle.pop_garbage()) ++garbage;
        EXPECT_GT(garbage, 30);
        EXPECT_EQ(handle.counters().synths.load(), 0u);
    }
}

TEST(Realtime, GarbageOverflowListAndAbandonedRecords) {
    auto [engine, handle] = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{4, 1, 8, 32});
    std::vector<float> out(128);
    const std::size_t ring = handle.garbage_capacity();
    ASSERT_EQ(ring, 1024u);
    // Every replacement of buffer slot 0 returns the previous buffer as garbage.
    const std::size_t total = ring + 64 + 10 + 1;
    std::size_t sent = 0;
    while (sent < total) {
        for (int i = 0; i < 1000 && sent < total; ++i, ++sent)
            ASSERT_FALSE(handle.send(cmd::SetBuffer{0, dsp::Buffer::make({0.0f}, 1, 1, 48000)}));
        engine->process_block(out);
    }
    EXPECT_EQ(engine->overflow_len(), 64u);
    EXPECT_EQ(engine->abandoned(), 10u);

    for (int i = 0; i < 20; ++i) ASSERT_TRUE(handle.pop_garbage());
    engine->process_block(out);
    EXPECT_EQ(engine->overflow_len(), 44u) << "the overflow list drains into the ring at the block start";
    std::size_t popped = 20;
    while (handle.pop_garbage()) ++popped;
    engine->process_block(out);
    while (handle.pop_garbage()) ++popped;
    EXPECT_EQ(engine->overflow_len(), 0u);
    EXPECT_EQ(popped, total - 1 - 10) << "everything but the installed and the abandoned buffers came back";
}

// A group freed while the garbage ring is full: its remains wait in the
// overflow list, and its end event (and every event after it) waits with
// them, so the server never hears of the end before it holds the remains.
TEST(Realtime, EndEventsWaitWhileTheirRemainsOverflow) {
    auto [engine, handle] = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{16, 1, 8, 32});
    std::vector<float> out(128);
    const auto block = [&] { engine->process_block(out); };
    ASSERT_FALSE(handle.send(cmd::AddGroup{0, 100, 0, node::Group::with_capacity(4)}));
    block();
    ASSERT_TRUE(handle.pop_event().has_value());

    // Fill the garbage ring exactly: each buffer replacement returns the
    // one before (the first replaces nothing).
    const std::size_t ring = handle.garbage_capacity();
    for (std::size_t sent = 0; sent < ring + 1;) {
        for (int i = 0; i < 1000 && sent < ring + 1; ++i, ++sent)
            ASSERT_FALSE(handle.send(cmd::SetBuffer{0, dsp::Buffer::make({0.0f}, 1, 1, 48000)}));
        block();
    }
    ASSERT_EQ(engine->overflow_len(), 0u);
    ASSERT_FALSE(handle.send(cmd::Free{100}));
    ASSERT_FALSE(handle.send(cmd::AddGroup{0, 101, 0, node::Group::with_capacity(4)}));
    block();
    EXPECT_EQ(engine->overflow_len(), 1u);
    EXPECT_EQ(engine->held_events(), 2u);
    EXPECT_FALSE(handle.pop_event().has_value()) << "no event ahead of the group's remains";

    // The server drains a little; the next block moves the remains into the
    // ring and lets the events go, in order.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(handle.pop_garbage());
    block();
    EXPECT_EQ(engine->overflow_len(), 0u);
    EXPECT_EQ(engine->held_events(), 0u);
    bool remains = false;
    while (auto g = handle.pop_garbage()) {
        if (const auto* f = std::get_if<garbage::FreedGroup>(&g->v)) remains = remains || f->id == 100;
    }
    EXPECT_TRUE(remains);
    const auto end = handle.pop_event();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->id, 100);
    EXPECT_EQ(end->ended, 1);
    const auto start = handle.pop_event();
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->id, 101);
    EXPECT_EQ(start->ended, 0);
    EXPECT_FALSE(handle.pop_event().has_value());
}

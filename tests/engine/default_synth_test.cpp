// The built-in "default" played as a note through the whole path: compiled
// definition, running synth, engine, block cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"

// GCC 12 reports a spurious maybe-uninitialized when a variant is moved out of an optional.
#ifndef __clang__  // a warning of GCC's only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

// Plays one engine block by block and keeps what came out. Each render call appends to left and
// right, so their size is the total number of frames rendered since construction and their indices
// are frame numbers.
struct Note {
    std::unique_ptr<Engine> engine;
    EngineHandle handle;
    std::vector<float> left, right;
    bool ended = false;
    // Read after the block that reported the end, so it lies on a block boundary and can be up to
    // one block, 64 frames or 1.3 ms, later than the end itself.
    std::uint64_t ended_at = 0;

    Note() {
        auto pair = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{64, 4, 16, 32});
        engine = std::move(pair.first);
        handle = std::move(pair.second);
    }
    void render(std::size_t blocks) {
        std::vector<float> out(128);
        for (std::size_t b = 0; b < blocks; ++b) {
            engine->process_block(out);
            // One block is 64 stereo frames, interleaved: frame i has its left sample at 2 * i and
            // its right one at 2 * i + 1, which fills the 128 floats.
            for (std::size_t i = 0; i < 64; ++i) {
                left.push_back(out[2 * i]);
                right.push_back(out[2 * i + 1]);
            }
            // Empties the event queue after each block, dropping the events of other nodes; only
            // the end of node 1000 is recorded.
            while (auto ev = handle.pop_event())
                if (ev->ended && ev->id == 1000) {
                    ended = true;
                    ended_at = engine->frames();
                }
            while (handle.pop_garbage()) {
            }
        }
    }
};

}  // namespace

TEST(DefaultSynth, PlaysANoteWithAttackAndReleaseThenFreesItself) {
    auto def = synthdef::compile(synthdef::default_spec());
    ASSERT_TRUE(def.ok()) << def.error();
    auto shared = std::make_shared<const synthdef::SynthDef>(std::move(def.value()));
    const auto freq = shared->control_index("freq");
    const auto gate = shared->control_index("gate");
    ASSERT_TRUE(freq && gate);

    Note n;
    auto synth = std::make_unique<node::UGenSynth>(shared, 1234, 48000.0f);
    synth->set_control(*freq, 375.0f);  // 128 frames per period
    // The frequency had to be set before this move: the local pointer is null afterwards, and the
    // synth is reached by its node id, 1000.
    ASSERT_FALSE(n.handle.send(cmd::AddSynth{1, 1000, 0, std::move(synth), {}}));
    n.render(75);  // 0.1 s: attack done, sustaining at the release node
    ASSERT_EQ(n.left.size(), 4800u);
    for (std::size_t i = 0; i < n.left.size(); ++i) ASSERT_EQ(n.left[i], n.right[i]) << "frame " << i;
    EXPECT_EQ(n.left[0], 0.0f) << "sine phase and envelope both start at 0";
    // Attack: rising envelope over the first 10 ms.
    float early = 0.0f, late = 0.0f;
    // The first 128 frames are one whole period, 2.7 ms into the attack; the 800 frames of the
    // later window span more than six periods, so it is sure to contain a peak.
    for (std::size_t i = 0; i < 128; ++i) early = std::max(early, std::fabs(n.left[i]));
    for (std::size_t i = 4000; i < 4800; ++i) late = std::max(late, std::fabs(n.left[i]));
    EXPECT_LT(early, 0.1f);
    EXPECT_NEAR(late, 0.2f, 0.002f) << "amp 0.2 at full envelope";
    EXPECT_FALSE(n.ended);

    // Close the gate: a 0.3 s release, then done action 2 frees the node.
    ASSERT_FALSE(n.handle.send(cmd::SetControl{1000, *gate, 0.0f}));
    const std::uint64_t released_at = n.engine->frames();
    // 300 blocks are 19200 frames, 0.4 s: 14400 for the release and 4800 more, which the silence
    // check below reads.
    n.render(300);
    ASSERT_TRUE(n.ended);
    const double release_s = static_cast<double>(n.ended_at - released_at) / 48000.0;
    EXPECT_NEAR(release_s, 0.3, 0.01);
    float tail = 0.0f;
    for (std::size_t i = n.left.size() - 4800; i < n.left.size(); ++i)
        tail = std::max(tail, std::fabs(n.left[i]));
    EXPECT_EQ(tail, 0.0f) << "silence once the synth is gone";
    EXPECT_EQ(n.handle.counters().synths.load(), 0u);
}

TEST(DefaultSynth, RendersTheSameThroughAParallelGroupWithWorkers) {
    auto def = synthdef::compile(synthdef::default_spec());
    ASSERT_TRUE(def.ok()) << def.error();
    auto shared = std::make_shared<const synthdef::SynthDef>(std::move(def.value()));
    // Every run builds its own engine and synths with the same seeds and control values, so the
    // worker count is the only difference between two runs.
    auto run = [&](std::size_t workers) {
        auto pair = engine_pair_full(2, workers, nullptr, 8, 16, 48000.0f, Limits{64, 4, 16, 32});
        auto& h = pair.second;
        (void)h.send(cmd::AddGroup{1, 1, 0, node::Group::with_capacity(16)});
        (void)h.send(cmd::SetParallel{1, 1});
        for (int i = 0; i < 8; ++i) {
            auto s = std::make_unique<node::UGenSynth>(shared, 77 + i, 48000.0f);
            s->set_control(0, 200.0f + 50.0f * i);
            (void)h.send(cmd::AddSynth{1, 2000 + i, 1, std::move(s), {0, 3, false}});
        }
        std::vector<float> out(128), all;
        for (int b = 0; b < 50; ++b) {
            pair.first->process_block(out);
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    };
    // Compares all 6400 samples for exact equality, so even a rounding difference from summing the
    // eight voices in another order would fail.
    EXPECT_EQ(run(0), run(3));
}

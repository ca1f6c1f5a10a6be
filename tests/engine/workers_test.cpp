// Stages of a parallel group dealt out to DSP workers: runs of sibling synths
// of one definition claimed together and rendered as batches, groups one at a
// time. Whatever the worker count, the output must be the one a sequential
// group gives, bit for bit, and every synth that ends must be reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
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

constexpr std::size_t kOutputs = 16;

// The built-in "default" with its output bus as control 3 (both channels go
// to that one bus), under a name of its own so that two copies do not batch
// with each other.
synthdef::SynthDefRef bus_def(const std::string& name) {
    synthdef::SynthDefSpec spec = synthdef::default_spec();
    spec.name = name;
    spec.controls.push_back(synthdef::ControlSpec{"out", 0.0f, {}, {}, {}});
    spec.ugens[4].inputs[0] = synthdef::InputSpec::control(3);
    spec.ugens[5].inputs[0] = synthdef::InputSpec::control(3);
    auto def = synthdef::compile(spec);
    EXPECT_TRUE(def.ok()) << def.error();
    return std::make_shared<const synthdef::SynthDef>(std::move(def.value()));
}

struct Render {
    std::vector<float> out;
    std::size_t ended = 0;
};

class Scene {
  public:
    Scene(std::size_t workers, bool parallel, std::size_t outputs = kOutputs) : outputs_(outputs) {
        auto pair =
            engine_pair_full(outputs, workers, nullptr, 2 * outputs, 16, 48000.0f, Limits{512, 4, 128, 32});
        engine_ = std::move(pair.first);
        handle_ = std::move(pair.second);
        add_group(1, 0);
        send(cmd::SetParallel{static_cast<std::uint8_t>(parallel), 1});
    }
    void add_group(std::int32_t id, std::int32_t target) {
        send(cmd::AddGroup{1, id, target, node::Group::with_capacity(128)});
    }
    void add_synth(std::int32_t id, std::int32_t target, const synthdef::SynthDefRef& def, unsigned bus) {
        auto s = std::make_unique<node::UGenSynth>(def, static_cast<std::uint64_t>(id), 48000.0f);
        s->set_control(0, 100.0f + 13.0f * static_cast<float>(id % 97));
        s->set_control(1, 0.05f);
        s->set_control(3, static_cast<float>(bus));
        send(cmd::AddSynth{1, id, target, std::move(s), node::BusUsage{0, node::BusUsage::bit(bus), false}});
    }
    void send(Cmd c) { ASSERT_FALSE(handle_.send(std::move(c)).has_value()) << "command ring full"; }

    // `blocks` blocks; the synths in `release` have their gate closed
    // before block `release_at`.
    Render render(std::size_t blocks, const std::vector<std::int32_t>& release, std::size_t release_at) {
        Render r;
        std::vector<float> out(outputs_ * 64);
        for (std::size_t b = 0; b < blocks; ++b) {
            if (b == release_at)
                for (const std::int32_t id : release) send(cmd::SetControl{id, 2, 0.0f});
            engine_->process_block(out);
            r.out.insert(r.out.end(), out.begin(), out.end());
            while (auto ev = handle_.pop_event())
                if (ev->ended) ++r.ended;
            while (handle_.pop_garbage()) {
            }
        }
        return r;
    }

  private:
    std::size_t outputs_;
    std::unique_ptr<Engine> engine_;
    EngineHandle handle_;
};

// Whether bus `bus` carries anything in block `block`.
bool sounds(const Render& r, std::size_t block, std::size_t bus, std::size_t outputs = kOutputs) {
    for (std::size_t f = 0; f < 64; ++f)
        if (r.out[outputs * (64 * block + f) + bus] != 0.0f) return true;
    return false;
}

// First sample index where two renders differ, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

}  // namespace

// 48 synths on 16 buses: stages of 16, claimed in runs whose length depends
// on the thread count. A second definition breaks the runs here and there,
// two synths are paused, and a third of them are released and end while
// their stage mates keep playing.
TEST(WorkerStages, RunsOfSynthsRenderAsASequentialGroupDoesWithAnyWorkerCount) {
    const auto a = bus_def("bus_a");
    const auto b = bus_def("bus_b");
    std::vector<std::int32_t> release;
    for (std::int32_t i = 0; i < 48; i += 3) release.push_back(1000 + i);
    const auto run = [&](std::size_t workers, bool parallel) {
        Scene scene(workers, parallel);
        for (std::int32_t i = 0; i < 48; ++i)
            scene.add_synth(1000 + i, 1, i % 11 == 5 ? b : a, static_cast<unsigned>(i % 16));
        scene.send(cmd::Run{0, 1007});
        scene.send(cmd::Run{0, 1021});  // released while paused: never ends
        return scene.render(800, release, 20);
    };
    const Render want = run(0, false);
    // Every bus sounds, and every released synth that runs comes to its end.
    for (std::size_t bus = 0; bus < kOutputs; ++bus) EXPECT_TRUE(sounds(want, 10, bus)) << bus;
    EXPECT_EQ(want.ended, release.size() - 1);
    for (const std::size_t workers : {0u, 1u, 3u, 8u}) {
        const Render got = run(workers, true);
        EXPECT_EQ(first_difference(got.out, want.out), -1) << workers << " workers";
        EXPECT_EQ(got.ended, want.ended) << workers << " workers";
    }
}

// A stage that opens with groups, whose children go one per claim: each group
// renders its synths in order on one thread (a parallel group inside it
// sequentially). The stage after it holds synths only and goes in runs.
TEST(WorkerStages, GroupsAndSynthsShareAStage) {
    const auto a = bus_def("bus_a");
    const auto b = bus_def("bus_b");
    const auto run = [&](std::size_t workers, bool parallel) {
        Scene scene(workers, parallel);
        scene.add_group(2, 1);  // three synths on bus 0
        for (std::int32_t i = 0; i < 3; ++i) scene.add_synth(2000 + i, 2, a, 0);
        scene.add_synth(1000, 1, a, 1);
        scene.add_group(3, 1);  // bus 2, two definitions, and a parallel group inside
        scene.add_synth(3000, 3, a, 2);
        scene.add_synth(3001, 3, b, 2);
        scene.add_group(4, 3);
        scene.send(cmd::SetParallel{static_cast<std::uint8_t>(parallel), 4});
        scene.add_synth(4000, 4, a, 2);
        scene.add_synth(4001, 4, a, 2);
        for (std::int32_t i = 0; i < 26; ++i)
            scene.add_synth(1001 + i, 1, i % 7 == 3 ? b : a, static_cast<unsigned>(3 + i % 13));
        return scene.render(60, {}, 0);
    };
    const Render want = run(0, false);
    for (std::size_t bus = 0; bus < kOutputs; ++bus) EXPECT_TRUE(sounds(want, 10, bus)) << bus;
    for (const std::size_t workers : {0u, 2u, 8u})
        EXPECT_EQ(first_difference(run(workers, true).out, want.out), -1) << workers << " workers";
}

// One stage of 72 groups, each with synths on a bus of its own. The groups
// render on whichever thread claims them, all at once, and their synths' call
// wires live in scratch that belongs to the group's place in the stage, for
// the first places, or in the synths themselves, for the rest: no two groups
// rendering together may share any of it. The first eight groups hold 40
// synths each and the rest one, so that with 8 workers one thread claims the
// last places while the first ones are still rendering.
TEST(WorkerStages, GroupsRenderingTogetherShareNoWireScratch) {
    constexpr std::size_t kBuses = 72;
    const auto a = bus_def("bus_a");
    const auto run = [&](std::size_t workers, bool parallel) {
        Scene scene(workers, parallel, kBuses);
        for (std::int32_t g = 0; g < static_cast<std::int32_t>(kBuses); ++g) {
            scene.add_group(10 + g, 1);
            for (std::int32_t i = 0; i < (g < 8 ? 40 : 1); ++i)
                scene.add_synth(1000 + 100 * g + i, 10 + g, a, static_cast<unsigned>(g));
        }
        return scene.render(60, {}, 0);
    };
    const Render want = run(0, false);
    for (std::size_t bus = 0; bus < kBuses; ++bus) EXPECT_TRUE(sounds(want, 10, bus, kBuses)) << bus;
    for (const std::size_t workers : {0u, 3u, 8u})
        EXPECT_EQ(first_difference(run(workers, true).out, want.out), -1) << workers << " workers";
}

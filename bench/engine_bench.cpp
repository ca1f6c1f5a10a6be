// Cost of one 64-frame block: a flat group of trivial synths, the same group
// rendered in parallel on 0, 1, 3 and 7 workers, the bare stage hand-off, and
// trees of empty groups nested and flat.
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "src/engine/engine.hpp"
#include "tests/support/test_synths.hpp"

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

// An engine and its handle; `send` renders blocks while the command ring is
// full, so that a setup of any size gets through.
struct Rig {
    std::unique_ptr<Engine> engine;
    EngineHandle handle;
    std::vector<float> out = std::vector<float>(128);

    explicit Rig(std::pair<std::unique_ptr<Engine>, EngineHandle> pair)
        : engine(std::move(pair.first)), handle(std::move(pair.second)) {}
    void send(Cmd c) {
        while (auto back = handle.send(std::move(c))) {
            c = std::move(*back);
            engine->process_block(out);
        }
    }
};

struct Setup : Rig {
    // Trivial synths: each adds a constant to bus 0 (sequential) or touches no
    // bus at all (parallel, so that every child can share one stage).
    Setup(std::size_t workers, std::size_t synths, bool parallel)
        : Rig(engine_pair_full(2, workers, nullptr, 128, 16, 48000.0f, Limits{synths + 16, 4, synths + 1, 32})) {
        send(cmd::AddGroup{1, 1, 0, node::Group::with_capacity(synths)});
        send(cmd::SetParallel{static_cast<std::uint8_t>(parallel), 1});
        for (std::size_t i = 0; i < synths; ++i) {
            const int bus = parallel ? -1 : 0;
            node::BusUsage u{0, parallel ? 0 : node::BusUsage::bit(0), false};
            send(cmd::AddSynth{1, static_cast<std::int32_t>(1000 + i), 1,
                               std::make_unique<tw_test::ProbeSynth>(bus, 0.001f), u});
            if (i % 512 == 511) engine->process_block(out);
        }
        engine->process_block(out);
    }
};

void BM_FlatGroup1000(benchmark::State& state) {
    Setup s(0, 1000, false);
    for (auto _ : state) s.engine->process_block(s.out);
}
BENCHMARK(BM_FlatGroup1000)->Unit(benchmark::kMicrosecond);

void BM_ParallelGroup1000(benchmark::State& state) {
    Setup s(static_cast<std::size_t>(state.range(0)), 1000, true);
    for (auto _ : state) s.engine->process_block(s.out);
}
BENCHMARK(BM_ParallelGroup1000)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two children that do nothing: the block's cost is the stage hand-off.
void BM_StageHandOff(benchmark::State& state) {
    const auto workers = static_cast<std::size_t>(state.range(0));
    auto pair = engine_pair_full(2, workers, nullptr, 8, 16, 48000.0f, Limits{16, 4, 8, 32});
    auto& engine = *pair.first;
    auto& handle = pair.second;
    (void)handle.send(cmd::AddGroup{1, 1, 0, node::Group::with_capacity(4)});
    (void)handle.send(cmd::SetParallel{1, 1});
    for (int i = 0; i < 2; ++i)
        (void)handle.send(cmd::AddSynth{1, 10 + i, 1, std::make_unique<tw_test::ProbeSynth>(-1, 0.0f), {}});
    std::vector<float> out(128);
    engine.process_block(out);
    for (auto _ : state) engine.process_block(out);
}
BENCHMARK(BM_StageHandOff)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A tree of `groups` empty groups, each with room for 512 children as the
// command translator makes them: nested, each inside the one before, or
// flat, all in one group. A group's cost in the walk, by the tree's shape.
struct GroupTree : Rig {
    GroupTree(std::size_t groups, bool nested)
        : Rig(engine_pair_full(2, 0, nullptr, 128, 16, 48000.0f, Limits{groups + 16, 4, 512, 32})) {
        for (std::size_t i = 0; i < groups; ++i) {
            const auto id = static_cast<std::int32_t>(1 + i);
            const std::int32_t target = nested && i > 0 ? id - 1 : 0;
            send(cmd::AddGroup{1, id, target, node::Group::with_capacity(512)});
            if (i % 512 == 511) engine->process_block(out);
        }
        engine->process_block(out);
    }
};

// Blocks of a tree of range(0) groups, with the cost per group.
void group_tree(benchmark::State& state, bool nested) {
    GroupTree t(static_cast<std::size_t>(state.range(0)), nested);
    for (auto _ : state) t.engine->process_block(t.out);
    state.counters["per_group"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NestedGroups(benchmark::State& state) {
    group_tree(state, true);
}
BENCHMARK(BM_NestedGroups)->Arg(8000)->Arg(65535)->Unit(benchmark::kMicrosecond);

void BM_FlatGroups(benchmark::State& state) {
    group_tree(state, false);
}
BENCHMARK(BM_FlatGroups)->Arg(8000)->Arg(65535)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

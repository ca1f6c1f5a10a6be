// One block of "default" synths: the whole path from the running synth's
// UGen scheduler down to the UGens, in one sequential group. 1000 synths
// stream their state through the caches every block; 100 stay in them.
#include <benchmark/benchmark.h>

#include <vector>

#include "src/engine/engine.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

void BM_DefaultSynths(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto def = synthdef::compile(synthdef::default_spec());
    if (!def.ok()) {
        state.SkipWithError(def.error().c_str());
        return;
    }
    auto shared = std::make_shared<const synthdef::SynthDef>(std::move(def.value()));
    auto [engine, handle] = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{1100, 4, 1100, 32});
    std::vector<float> out(128);
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<node::UGenSynth>(shared, static_cast<std::uint64_t>(i), 48000.0f);
        s->set_control(0, 100.0f + static_cast<float>(i));
        s->set_control(1, 0.001f);
        while (auto back = handle.send(cmd::AddSynth{1, 1000 + i, 0, std::move(s), {}})) {
            engine->process_block(out);
            s = std::unique_ptr<node::UGenSynth>(
                static_cast<node::UGenSynth*>(std::get<cmd::AddSynth>(back->v).node.release()));
        }
    }
    engine->process_block(out);
    for (auto _ : state) engine->process_block(out);
    state.counters["synths"] = static_cast<double>(handle.counters().synths.load());
    state.counters["per_synth"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DefaultSynths)->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

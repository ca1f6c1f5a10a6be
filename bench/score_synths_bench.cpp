// One block of the benchmark scores' synths through the engine, the whole path
// from the group down to the UGens: 1000 w1_sine synths (Sine, Mul, two Outs),
// 200 w2_voice synths (Saw, RLPF, EnvGen, Mul, two Pan2s, two Outs) and 67
// w3 grains (Sine, EnvGen, Mul, two Outs: as many as sound at once in the
// grain score) in the middle of a decay that outlasts the run, with the
// controls the scores give them. The definitions are those of
// bench/scores/sine.json and voice.json. A steadier view of the UGen chains
// than the timed renders, which also read the score and write the file.
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

constexpr std::string_view kSine =
    R"({"name":"w1_sine","controls":[{"name":"freq","default":440},{"name":"amp","default":0.1}],"ugens":[)"
    R"({"kind":"Sine","inputs":[{"control":0}]},{"kind":"Mul","inputs":[{"ugen":0},{"control":1}]},)"
    R"({"kind":"Out","inputs":[{"const":0},{"ugen":1}]},{"kind":"Out","inputs":[{"const":1},{"ugen":1}]}]})";

constexpr std::string_view kVoice =
    R"({"name":"w2_voice","controls":[{"name":"freq","default":110},{"name":"pan","default":0}],"ugens":[)"
    R"({"kind":"Saw","inputs":[{"control":0}]},{"kind":"RLPF","inputs":[{"ugen":0},{"const":2000.0},)"
    R"({"const":0.5}]},{"kind":"EnvGen","inputs":[{"const":1},{"const":0.01},{"const":0},{"const":1},)"
    R"({"const":0},{"const":0},{"const":1},{"const":-1},{"const":-1},{"const":1},{"const":0.01},)"
    R"({"const":1},{"const":0}]},{"kind":"Mul","inputs":[{"ugen":1},{"ugen":2}]},{"kind":"Pan2",)"
    R"("inputs":[{"ugen":3},{"control":1},{"const":1},{"const":0}]},{"kind":"Pan2","inputs":[{"ugen":3},)"
    R"({"control":1},{"const":1},{"const":1}]},{"kind":"Out","inputs":[{"const":0},{"ugen":4}]},)"
    R"({"kind":"Out","inputs":[{"const":1},{"ugen":5}]}]})";

// The grain of bench/scores/grains.json with a decay that outlasts the run.
constexpr std::string_view kGrain =
    R"({"name":"w3_grain","controls":[{"name":"freq","default":440},{"name":"unused","default":0}],"ugens":[)"
    R"({"kind":"Sine","inputs":[{"control":0}]},{"kind":"EnvGen","inputs":[{"const":1},{"const":0.03},)"
    R"({"const":0},{"const":1},{"const":2},{"const":0},{"const":2},{"const":-1},{"const":-1},{"const":1},)"
    R"({"const":0.005},{"const":1},{"const":0},{"const":0},{"const":100000},{"const":1},{"const":0}]},)"
    R"({"kind":"Mul","inputs":[{"ugen":0},{"ugen":1}]},{"kind":"Out","inputs":[{"const":0},{"ugen":2}]},)"
    R"({"kind":"Out","inputs":[{"const":1},{"ugen":2}]}]})";

// control 0 and 1 of synth i, as the scores set them.
using Controls = void (*)(int i, float& c0, float& c1);

void run(benchmark::State& state, std::string_view json, int count, Controls controls) {
    auto def = synthdef::compile_json(json);
    if (!def.ok()) {
        state.SkipWithError(def.error().c_str());
        return;
    }
    const synthdef::SynthDefRef shared = def.value();
    auto [engine, handle] = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{1100, 4, 1100, 32});
    std::vector<float> out(128);
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<node::UGenSynth>(shared, static_cast<std::uint64_t>(i), 48000.0f);
        float c0 = 0.0f;
        float c1 = 0.0f;
        controls(i, c0, c1);
        s->set_control(0, c0);
        s->set_control(1, c1);
        while (auto back = handle.send(cmd::AddSynth{1, 1000 + i, 0, std::move(s), {}})) {
            engine->process_block(out);
            s = std::unique_ptr<node::UGenSynth>(
                static_cast<node::UGenSynth*>(std::get<cmd::AddSynth>(back->v).node.release()));
        }
    }
    // Past the voices' 10 ms attack, into the steady state the renders spend
    // their time in.
    for (int b = 0; b < 16; ++b) engine->process_block(out);
    for (auto _ : state) engine->process_block(out);
    state.counters["per_synth"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Sines(benchmark::State& state) {
    run(state, kSine, 1000, [](int i, float& freq, float& amp) {
        freq = static_cast<float>(100.0 + i * 1.7);
        amp = 0.0005f;
    });
}
BENCHMARK(BM_Sines)->Unit(benchmark::kMicrosecond);

void BM_Voices(benchmark::State& state) {
    run(state, kVoice, 200, [](int i, float& freq, float& pan) {
        freq = static_cast<float>(55.0 + i * 0.9);
        pan = static_cast<float>(2.0 * (i / 199.0) - 1.0);
    });
}
BENCHMARK(BM_Voices)->Unit(benchmark::kMicrosecond);

void BM_Grains(benchmark::State& state) {
    run(state, kGrain, 67, [](int i, float& freq, float&) {
        freq = static_cast<float>(200.0 + (i * 7919 % 67) * (1800.0 / 67.0));
    });
}
BENCHMARK(BM_Grains)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Demand drivers pulling streams inside running synths: 100 synths of one
// definition per engine block. Drivers with held trigger and reset inputs
// work only at their triggers and events; with per-frame (ar) ones they read
// their inputs on every frame; a duration of 0 makes an event on every frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/engine/engine.hpp"
#include "src/node/ugen_synth.hpp"
#include "src/synthdef/compiler.hpp"

using namespace tarnweave;
using namespace tarnweave::engine;

namespace {

constexpr int kSynths = 100;

std::string def(const std::string& ugens) {
    return R"({"name": "d", "controls": [], "ugens": [)" + ugens + "]}";
}

// Levels from a Dseq of a Dseries and a Dwhite, durations from a Dseq.
const std::string kStreams =
    R"({"kind": "Dseries", "inputs": [{"const": 4}, {"const": 0}, {"const": 0.1}]},
       {"kind": "Dwhite", "inputs": [{"const": 2}, {"const": 0}, {"const": 1}]},
       {"kind": "Dseq", "inputs": [{"const": 0}, {"ugen": 0}, {"ugen": 1}]},
       {"kind": "Dseq", "inputs": [{"const": 0}, {"const": 0.01}, {"const": 0.005}]})";

void run(benchmark::State& state, const std::string& json) {
    auto def = synthdef::compile_json(json);
    if (!def.ok()) {
        state.SkipWithError(def.error().c_str());
        return;
    }
    auto [engine, handle] = engine_pair_full(2, 0, nullptr, 8, 16, 48000.0f, Limits{256, 4, 256, 32});
    std::vector<float> out(128);
    for (int i = 0; i < kSynths; ++i) {
        auto s = std::make_unique<node::UGenSynth>(def.value(), static_cast<std::uint64_t>(i), 48000.0f);
        if (handle.send(cmd::AddSynth{1, 1000 + i, 0, std::move(s), {}})) {
            state.SkipWithError("command ring full");
            return;
        }
    }
    engine->process_block(out);
    for (auto _ : state) engine->process_block(out);
    state.counters["time_per_synth_call"] =
        benchmark::Counter(static_cast<double>(kSynths),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DutyHeldReset(benchmark::State& state) {
    run(state, def(kStreams + R"(,
        {"kind": "Duty", "inputs": [{"ugen": 3}, {"const": 0}, {"ugen": 2}, {"const": 0}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 4}]})"));
}
BENCHMARK(BM_DutyHeldReset)->Unit(benchmark::kMicrosecond);

void BM_DutyArReset(benchmark::State& state) {
    run(state, def(kStreams + R"(,
        {"kind": "Impulse", "inputs": [{"const": 0.5}]},
        {"kind": "Duty", "inputs": [{"ugen": 3}, {"ugen": 4}, {"ugen": 2}, {"const": 0}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 5}]})"));
}
BENCHMARK(BM_DutyArReset)->Unit(benchmark::kMicrosecond);

void BM_TDutyEveryFrame(benchmark::State& state) {
    run(state, def(kStreams + R"(,
        {"kind": "TDuty", "inputs": [{"const": 0}, {"const": 0}, {"ugen": 2}, {"const": 0}, {"const": 0}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 4}]})"));
}
BENCHMARK(BM_TDutyEveryFrame)->Unit(benchmark::kMicrosecond);

void BM_DemandHeldTrigger(benchmark::State& state) {
    run(state, def(kStreams + R"(,
        {"kind": "Impulse", "inputs": [{"const": 100}], "rate": "kr"},
        {"kind": "Demand", "inputs": [{"ugen": 4}, {"const": 0}, {"ugen": 2}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 5}]})"));
}
BENCHMARK(BM_DemandHeldTrigger)->Unit(benchmark::kMicrosecond);

void BM_DemandArTrigger(benchmark::State& state) {
    run(state, def(kStreams + R"(,
        {"kind": "Impulse", "inputs": [{"const": 100}]},
        {"kind": "Demand", "inputs": [{"ugen": 4}, {"const": 0}, {"ugen": 2}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 5}]})"));
}
BENCHMARK(BM_DemandArTrigger)->Unit(benchmark::kMicrosecond);

// An ar reset beside the ar trigger: the driver reads both frame by frame.
void BM_DemandArTriggerArReset(benchmark::State& state) {
    run(state, def(kStreams + R"(,
        {"kind": "Impulse", "inputs": [{"const": 100}]},
        {"kind": "Impulse", "inputs": [{"const": 0.5}]},
        {"kind": "Demand", "inputs": [{"ugen": 4}, {"ugen": 5}, {"ugen": 2}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 6}]})"));
}
BENCHMARK(BM_DemandArTriggerArReset)->Unit(benchmark::kMicrosecond);

// The same synth without a driver: the cost of the rest of the definition.
void BM_NoDriver(benchmark::State& state) {
    run(state, def(kStreams + R"(,
        {"kind": "Impulse", "inputs": [{"const": 100}]},
        {"kind": "Out", "inputs": [{"const": 0}, {"ugen": 4}]})"));
}
BENCHMARK(BM_NoDriver)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

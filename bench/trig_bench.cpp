// Cost of one process call of each trigger-family UGen, built through its
// registry entry as a synth builds it.
//
// Shapes: "ar" is a 64-frame call with every input a full audio-rate slice
// (Decay and Decay2 then take their per-frame coefficient path); "ar_bcast"
// is a 64-frame call whose first input is audio rate and the others single
// values at their registry defaults (the common case in definitions); "kr" is
// a control-rate call: single-valued inputs and one output value.
// Input 0 is a square-ish wave that rises every 16 frames, so trigger inputs
// fire, pulses start and silence detectors reset inside every call.
// Time per iteration is the time of one call; items/s counts output frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;

enum class Shape { Ar, ArBroadcast, Kr };

void bm_process(benchmark::State& state, std::string_view name, Shape shape) {
    const UGenDescriptor* d = registry::lookup(name);
    if (d == nullptr || d->build == nullptr) {
        state.SkipWithError("no constructor");
        return;
    }
    UGenConfig config;
    BuildCtx build;
    std::unique_ptr<UGen> ugen = d->build(config, build);

    const std::size_t frames = shape == Shape::Kr ? 1 : 64;
    const std::size_t arity = d->arity.n;
    std::vector<std::vector<float>> storage(arity);
    for (std::size_t k = 0; k < arity; ++k) {
        const bool full = shape == Shape::Ar || (shape == Shape::ArBroadcast && k == 0);
        storage[k].resize(full ? 64 : 1);
        for (std::size_t i = 0; i < storage[k].size(); ++i)
            storage[k][i] = k == 0 ? ((i % 16) < 4 ? 0.8f : -0.2f) : d->inputs[k].default_value;
    }
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> out(frames);

    ProcessCtx ctx;
    ctx.frames = 64;
    ctx.sample_rate = 48000.0f;
    ctx.rate = shape == Shape::Kr ? 48000.0f / 64.0f : 48000.0f;

    const bool done_query = d->kind == UGenKind::DoneQuery;
    bool flag = false;
    for (auto _ : state) {
        if (done_query) ugen->set_done_flag(flag = !flag);
        ugen->process(ctx, inputs, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(ugen->done());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}

// Registered before main runs, one benchmark per kind and shape.
const bool registered = [] {
    const std::string_view kinds[] = {
        "Trig",       "Trig1",      "TDelay",        "Latch",    "Gate",      "Schmidt", "ToggleFF",
        "SetResetFF", "PulseCount", "PulseDivider",  "Stepper",  "Timer",     "Sweep",   "Changed",
        "Decay",      "Decay2",     "DetectSilence", "FreeSelf", "PauseSelf", "Done",    "FreeSelfWhenDone"};
    for (std::string_view kind : kinds) {
        const std::string base(kind);
        benchmark::RegisterBenchmark((base + "/ar").c_str(), bm_process, kind, Shape::Ar);
        benchmark::RegisterBenchmark((base + "/ar_bcast").c_str(), bm_process, kind, Shape::ArBroadcast);
        benchmark::RegisterBenchmark((base + "/kr").c_str(), bm_process, kind, Shape::Kr);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

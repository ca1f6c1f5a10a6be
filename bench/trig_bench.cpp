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

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

enum class Shape { Ar, ArBroadcast, Kr };

void bm_process(benchmark::State& state, std::string_view name, Shape shape) {
    const UGenDescriptor* d = buildable_or_skip(state, name);
    if (d == nullptr) return;
    std::unique_ptr<UGen> ugen = build_ugen(*d);

    const std::size_t frames = shape == Shape::Kr ? 1 : 64;
    const auto storage = arity_inputs(
        *d, [&](std::size_t k) { return shape == Shape::Ar || (shape == Shape::ArBroadcast && k == 0); },
        [&](std::size_t k, std::size_t i) {
            return k == 0 ? ((i % 16) < 4 ? 0.8f : -0.2f) : d->inputs[k].default_value;
        });
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> out(frames);
    const ProcessCtx ctx = block_ctx(64, shape == Shape::Kr);

    const bool done_query = d->kind == UGenKind::DoneQuery;
    bool flag = false;
    time_calls(state, out, [&] {
        if (done_query) ugen->set_done_flag(flag = !flag);
        ugen->process(ctx, inputs, out);
        benchmark::DoNotOptimize(ugen->done());
    });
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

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
// Decay and Decay2 also run sixteen synths at once, batched and one by one.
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

// Sixteen synths' decays in one call: through the batch function ("batch16")
// or as sixteen single calls ("single16"), input 0 an impulse train of one
// impulse per call at a different frame per synth, held times. Time per
// iteration covers all sixteen.
void bm_decay16(benchmark::State& state, std::string_view name, bool batch) {
    const UGenDescriptor* d = buildable_or_skip(state, name);
    if (d == nullptr) return;
    constexpr std::size_t kSynths = 16;
    std::vector<std::unique_ptr<UGen>> ugens;
    std::vector<UGen*> ptrs;
    std::vector<std::vector<float>> signals(kSynths, std::vector<float>(64, 0.0f));
    std::vector<std::vector<float>> outs(kSynths, std::vector<float>(64));
    std::vector<std::vector<InputSlice>> slices(kSynths);
    std::vector<Inputs> inputs;
    std::vector<Output> outputs;
    const float attack = 0.01f, decay = 0.3f;
    for (std::size_t k = 0; k < kSynths; ++k) {
        ugens.push_back(build_ugen(*d));
        ptrs.push_back(ugens.back().get());
        signals[k][(k * 5) % 64] = 1.0f;
        slices[k].push_back(signals[k]);
        if (d->arity.n == 3) slices[k].push_back(InputSlice(&attack, 1));
        slices[k].push_back(InputSlice(&decay, 1));
    }
    for (std::size_t k = 0; k < kSynths; ++k) {
        inputs.push_back(slices[k]);
        outputs.push_back(outs[k]);
    }
    const ProcessCtx ctx = block_ctx(64, false);
    time_calls(state, outs[0], [&] {
        if (!batch || !d->batch(ptrs.data(), inputs.data(), outputs.data(), kSynths, ctx))
            for (std::size_t k = 0; k < kSynths; ++k) ugens[k]->process(ctx, inputs[k], outputs[k]);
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
    for (std::string_view kind : {std::string_view("Decay"), std::string_view("Decay2")}) {
        const std::string base(kind);
        benchmark::RegisterBenchmark((base + "/batch16").c_str(), bm_decay16, kind, true);
        benchmark::RegisterBenchmark((base + "/single16").c_str(), bm_decay16, kind, false);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

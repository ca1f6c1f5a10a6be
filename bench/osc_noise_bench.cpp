// Cost of one process call of each oscillator and noise UGen, built through
// its registry entry as a synth builds it (Rand and SampleRate through their
// own constructors).
//
// Shapes: "ar" is a 64-frame call with single-valued inputs (constants or
// controls, the common case); "ar_audio" is a 64-frame call whose inputs are
// full audio-rate slices (frequency modulation); "kr" is a control-rate call
// of a 64-frame block: one output value at a control rate of 750 Hz.
// Time per iteration is the time of one call; items/s counts output frames.
// "batch16" and "batch16_audio": one 64-frame call of sixteen instances,
// each with its own frequency, as a synth batch makes it: through the kind's
// batch function, or one by one (labelled) where it has none or declines;
// held and audio-rate inputs. Time per iteration is that of all sixteen,
// items/s counts all their frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "src/dsp/noise.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

enum class Shape { Ar, ArAudio, Kr };

constexpr std::size_t kBatch = 16;

std::unique_ptr<UGen> build(std::string_view name, BuildCtx& bctx) {
    if (name == "Rand") return scalar::Rand::build(UGenConfig{}, bctx);
    if (name == "SampleRate") return scalar::SampleRate::build(UGenConfig{}, bctx);
    const UGenDescriptor* d = registry::lookup(name);
    if (d == nullptr || d->build == nullptr) return nullptr;
    return d->build(UGenConfig{}, bctx);
}

void bm_process(benchmark::State& state, const Kind& kind, Shape shape) {
    BuildCtx bctx{12345, 48000.0f};
    std::unique_ptr<UGen> ugen = build(kind.name, bctx);
    if (!ugen) {
        state.SkipWithError("no constructor");
        return;
    }
    const auto storage = swept_inputs(kind.inputs, shape == Shape::ArAudio);
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> out(shape == Shape::Kr ? 1 : 64);
    const ProcessCtx ctx = block_ctx(64, shape == Shape::Kr);
    time_process(state, *ugen, ctx, inputs, out);
}

// Sixteen instances of one kind as a batch; instance k's first input scaled
// by 1 + k/16 so no two lanes are alike.
void bm_batch(benchmark::State& state, const Kind& kind, bool audio) {
    const UGenDescriptor* d = buildable_or_skip(state, kind.name);
    if (d == nullptr) return;
    BuildCtx bctx{12345, 48000.0f};
    std::vector<std::unique_ptr<UGen>> ugens;
    std::vector<UGen*> raw;
    std::vector<std::vector<std::vector<float>>> storage;
    std::vector<std::vector<InputSlice>> slices(kBatch);
    std::vector<Inputs> inputs;
    std::vector<std::vector<float>> wires(kBatch, std::vector<float>(64));
    std::vector<Output> outs;
    for (std::size_t k = 0; k < kBatch; ++k) {
        ugens.push_back(d->build(UGenConfig{}, bctx));
        raw.push_back(ugens.back().get());
        std::vector<float> values = kind.inputs;
        if (!values.empty()) values[0] *= 1.0f + static_cast<float>(k) / 16.0f;
        storage.push_back(swept_inputs(values, audio));
        slices[k].assign(storage[k].begin(), storage[k].end());
    }
    for (std::size_t k = 0; k < kBatch; ++k) {
        inputs.emplace_back(slices[k]);
        outs.emplace_back(wires[k]);
    }
    const ProcessCtx ctx = block_ctx(64, false);
    // A batch function that declines leaves the calls to the synths, one by
    // one; that is what such a call costs.
    const bool declined =
        d->batch == nullptr || !d->batch(raw.data(), inputs.data(), outs.data(), kBatch, ctx);
    if (declined) state.SetLabel("declined: one by one");
    for (auto _ : state) {
        if (declined) {
            for (std::size_t k = 0; k < kBatch; ++k) raw[k]->process(ctx, inputs[k], outs[k]);
        } else {
            d->batch(raw.data(), inputs.data(), outs.data(), kBatch, ctx);
        }
        benchmark::DoNotOptimize(wires.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch * 64));
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"Sine", {440.0f}},
        {"Impulse", {100.0f}},
        {"WhiteNoise", {}},
        {"Saw", {440.0f}},
        {"Pulse", {440.0f, 0.3f}},
        {"LFSaw", {440.0f, 0.0f}},
        {"LFPulse", {440.0f, 0.0f, 0.5f}},
        {"LFTri", {440.0f, 0.0f}},
        {"VarSaw", {440.0f, 0.0f, 0.3f}},
        {"Phasor", {0.0f, 0.01f, 0.0f, 1.0f, 0.0f}},
        {"PinkNoise", {}},
        {"BrownNoise", {}},
        {"GrayNoise", {}},
        {"ClipNoise", {}},
        {"LFNoise0", {500.0f}},
        {"LFNoise1", {500.0f}},
        {"LFNoise2", {500.0f}},
        {"LFClipNoise", {500.0f}},
        {"Dust", {100.0f}},
        {"Dust2", {100.0f}},
        {"Crackle", {1.5f}},
        {"Rand", {0.0f, 1.0f}},
        {"SampleRate", {}},
    };
    return k;
}

const int kRegistered = [] {
    for (const Kind& k : kinds()) {
        const std::string name(k.name);
        benchmark::RegisterBenchmark((name + "/ar").c_str(), bm_process, k, Shape::Ar);
        if (!k.inputs.empty())
            benchmark::RegisterBenchmark((name + "/ar_audio").c_str(), bm_process, k, Shape::ArAudio);
        benchmark::RegisterBenchmark((name + "/kr").c_str(), bm_process, k, Shape::Kr);
        // The batch shapes for the oscillator family (the kinds up to Phasor).
        if (&k - kinds().data() > 9) continue;
        benchmark::RegisterBenchmark((name + "/batch16").c_str(), bm_batch, k, false);
        if (!k.inputs.empty())
            benchmark::RegisterBenchmark((name + "/batch16_audio").c_str(), bm_batch, k, true);
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();

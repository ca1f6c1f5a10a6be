// Cost of one 64-frame EnvGen call (ns per iteration = ns per call) for the
// envelopes that dominate grain-heavy scores:
//
// - linear_grain: the short grain envelope, 0 → 1 in 5 ms, → 0 in 195 ms,
//   both linear, no release node. Every 150 calls (9600 frames, one grain at
//   48 kHz) the gate is closed for the first frame of a call and reopened, so
//   the timing covers a whole grain's life, restart and finishing included.
// - curve_loop: two curved segments (shape 5, curve −4) looping while the gate
//   stays open, so every frame draws a curve.
// - sustain: the attack is over and the level holds at the release node.
// - *_ar_mod: the same with time_scale, level_scale and level_bias given per
//   frame, which rules out the held-input shortcuts.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "core/envshape.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

using Storage = std::vector<std::vector<float>>;

struct Seg {
    float target, dur_s, shape, curve;
};

Storage envelope(float init, float release, float loop, const std::vector<Seg>& segs) {
    Storage in = {{1.0f},    {1.0f}, {0.0f}, {1.0f}, {2.0f}, {init}, {static_cast<float>(segs.size())},
                  {release}, {loop}};
    for (const Seg& s : segs) {
        in.push_back({s.target});
        in.push_back({s.dur_s});
        in.push_back({s.shape});
        in.push_back({s.curve});
    }
    return in;
}

enum class Case { LinearGrain, CurveLoop, Sustain };

Storage inputs_for(Case c) {
    switch (c) {
        case Case::LinearGrain:
            return envelope(0.0f, -1.0f, -1.0f, {{1.0f, 0.005f, 1.0f, 0.0f}, {0.0f, 0.195f, 1.0f, 0.0f}});
        case Case::CurveLoop:
            return envelope(
                0.0f, 2.0f, 0.0f,
                {{1.0f, 0.1f, 5.0f, -4.0f}, {0.0f, 0.1f, 5.0f, -4.0f}, {0.0f, 0.1f, 5.0f, -4.0f}});
        case Case::Sustain:
            return envelope(0.0f, 1.0f, -1.0f, {{1.0f, 0.01f, 3.0f, 0.0f}, {0.0f, 0.3f, 3.0f, 0.0f}});
    }
    return {};
}

std::vector<float> ramp(float base, float depth) {
    std::vector<float> v(kBlockFrames);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + depth * static_cast<float>(i) / 64.0f;
    return v;
}

void bm_envgen(benchmark::State& state, Case c, bool per_frame) {
    const UGenDescriptor* d = buildable_or_skip(state, "EnvGen");
    if (d == nullptr) return;
    std::unique_ptr<UGen> ugen = build_ugen(*d);
    Storage storage = inputs_for(c);
    if (per_frame) {
        storage[1] = ramp(0.5f, 0.25f);   // level_scale
        storage[2] = ramp(0.0f, 0.125f);  // level_bias
        storage[3] = ramp(1.0f, 0.01f);   // time_scale
    }
    const std::vector<InputSlice> inputs(storage.begin(), storage.end());
    // The restarting call: gate closed on frame 0, open from frame 1.
    Storage restart_storage = storage;
    restart_storage[0] = std::vector<float>(kBlockFrames, 1.0f);
    restart_storage[0][0] = 0.0f;
    const std::vector<InputSlice> restart(restart_storage.begin(), restart_storage.end());

    std::vector<float> out(kBlockFrames);
    const ProcessCtx ctx = block_ctx(kBlockFrames, false);
    // Sustain: run past the 10 ms attack before timing.
    if (c == Case::Sustain)
        for (int k = 0; k < 16; ++k) ugen->process(ctx, inputs, out);
    constexpr std::size_t kGrainCalls = 150;
    std::size_t call = 0;
    time_calls(state, out, [&] {
        const bool restarting = c == Case::LinearGrain && call == 0;
        ugen->process(ctx, restarting ? restart : inputs, out);
        if (++call == kGrainCalls) call = 0;
    });
}

BENCHMARK_CAPTURE(bm_envgen, linear_grain, Case::LinearGrain, false);
BENCHMARK_CAPTURE(bm_envgen, curve_loop, Case::CurveLoop, false);
BENCHMARK_CAPTURE(bm_envgen, sustain, Case::Sustain, false);
BENCHMARK_CAPTURE(bm_envgen, linear_grain_ar_mod, Case::LinearGrain, true);
BENCHMARK_CAPTURE(bm_envgen, curve_loop_ar_mod, Case::CurveLoop, true);
BENCHMARK_CAPTURE(bm_envgen, sustain_ar_mod, Case::Sustain, true);

// Sixteen envelopes in the middle of a long straight segment through the
// batch function, as a batch of synths renders them: their inputs compared
// with what each remembered, or (constant) given as the definition's
// constants, which needs no comparing. ns per iteration = ns per envelope.
void bm_envgen_batch(benchmark::State& state, bool constant) {
    const UGenDescriptor* d = buildable_or_skip(state, "EnvGen");
    if (d == nullptr) return;
    constexpr std::size_t kCount = 16;
    const Storage storage =
        envelope(0.0f, -1.0f, -1.0f, {{1.0f, 0.005f, 1.0f, 0.0f}, {0.0f, 100.0f, 1.0f, 0.0f}});
    const std::vector<InputSlice> slices(storage.begin(), storage.end());
    std::vector<std::unique_ptr<UGen>> ugens;
    std::vector<UGen*> raw;
    std::vector<Inputs> inputs;
    std::vector<std::vector<float>> wires(kCount, std::vector<float>(kBlockFrames));
    std::vector<Output> outs;
    for (std::size_t k = 0; k < kCount; ++k) {
        ugens.push_back(build_ugen(*d));
        raw.push_back(ugens.back().get());
        inputs.emplace_back(slices);
        outs.emplace_back(wires[k]);
    }
    ProcessCtx ctx = block_ctx(kBlockFrames, false);
    ctx.constant_inputs = constant;
    // Past the attack, into the long segment.
    for (int k = 0; k < 8; ++k) d->batch(raw.data(), inputs.data(), outs.data(), kCount, ctx);
    for (auto _ : state) {
        d->batch(raw.data(), inputs.data(), outs.data(), kCount, ctx);
        benchmark::DoNotOptimize(wires.front().data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
    state.counters["per_envelope"] =
        benchmark::Counter(static_cast<double>(kCount),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(bm_envgen_batch, compared, false);
BENCHMARK_CAPTURE(bm_envgen_batch, constant, true);

// The straight-segment kernel alone on each instruction-set path: 64 points
// of a 9360-frame segment (0.195 s at 48 kHz), mapped through scale and bias.
void bm_linear_run(benchmark::State& state, tarnweave::envshape::Isa isa) {
    std::vector<float> out(kBlockFrames);
    std::uint64_t position = 0;
    constexpr std::uint64_t kDur = 9360;
    time_calls(state, out, [&] {
        benchmark::DoNotOptimize(tarnweave::envshape::linear_run_isa(isa, 1.0f, 0.0f, position, kDur, 0.0f,
                                                                     0.03f, out.data(), kBlockFrames));
        position = position + kBlockFrames < kDur ? position + kBlockFrames : 0;
    });
}

BENCHMARK_CAPTURE(bm_linear_run, portable, tarnweave::envshape::Isa::Portable);
BENCHMARK_CAPTURE(bm_linear_run, avx2, tarnweave::envshape::Isa::Avx2);
BENCHMARK_CAPTURE(bm_linear_run, avx512, tarnweave::envshape::Isa::Avx512);

}  // namespace

BENCHMARK_MAIN();

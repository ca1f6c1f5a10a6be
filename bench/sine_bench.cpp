// Cost of the block sine on 64 oscillator phases, on each vector path the
// processor has (the same floats on every path). Items are 64-phase blocks.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/sine.hpp"

namespace {

using tarnweave::sine::Isa;

// The phases of a 950 Hz oscillator at 48 kHz, wrapped at 2 pi, from the
// block'th block of 64 frames on.
std::vector<double> oscillator_phases(int block) {
    std::vector<double> phases(64);
    double p = 0.0;
    for (int i = 0; i < 64 * (block + 1); ++i) {
        if (i >= 64 * block) phases[static_cast<std::size_t>(i - 64 * block)] = p;
        p += 950.0 * 6.283185307179586 / 48000.0;
        if (p >= 6.283185307179586) p -= 6.283185307179586;
    }
    return phases;
}

void run_block(benchmark::State& state, const std::vector<double>& phases) {
    const auto isa = static_cast<Isa>(state.range(0));
    float out[64];
    for (auto _ : state) {
        tarnweave::sine::sin_f32_isa(isa, phases.data(), out, phases.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The first block, which starts at phase 0.
void BM_SineBlock64(benchmark::State& state) {
    run_block(state, oscillator_phases(0));
}
// A later block (no phase of exactly 0, as in most blocks of a render).
void BM_SineBlock64Later(benchmark::State& state) {
    run_block(state, oscillator_phases(5));
}
BENCHMARK(BM_SineBlock64)
    ->Arg(static_cast<int>(Isa::Portable))
    ->Arg(static_cast<int>(Isa::Avx2))
    ->Arg(static_cast<int>(Isa::Avx512));
BENCHMARK(BM_SineBlock64Later)
    ->Arg(static_cast<int>(Isa::Portable))
    ->Arg(static_cast<int>(Isa::Avx2))
    ->Arg(static_cast<int>(Isa::Avx512));

}  // namespace

BENCHMARK_MAIN();

// Cost of the block sine on 64 oscillator phases, on each vector path the
// processor has (the same floats on every path). Items are 64-phase blocks.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/sine.hpp"

namespace {

using tarnweave::sine::Isa;

void BM_SineBlock64(benchmark::State& state) {
    const auto isa = static_cast<Isa>(state.range(0));
    // The phases of a 950 Hz oscillator at 48 kHz, wrapped at 2 pi.
    std::vector<double> phases(64);
    double p = 0.0;
    for (double& x : phases) {
        x = p;
        p += 950.0 * 6.283185307179586 / 48000.0;
        if (p >= 6.283185307179586) p -= 6.283185307179586;
    }
    float out[64];
    for (auto _ : state) {
        tarnweave::sine::sin_f32_isa(isa, phases.data(), out, phases.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SineBlock64)
    ->Arg(static_cast<int>(Isa::Portable))
    ->Arg(static_cast<int>(Isa::Avx2))
    ->Arg(static_cast<int>(Isa::Avx512));

}  // namespace

BENCHMARK_MAIN();

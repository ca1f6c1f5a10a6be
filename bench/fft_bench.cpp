// Cost of one real transform at the sizes the spectral UGens use most
// (1024, the default) and the largest (4096), in each direction, in the
// lanes picked at load time and in four lanes. Items are transforms, bytes
// the N input floats.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/fft.hpp"

namespace {

std::vector<float> noise(std::size_t n) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// One transform per iteration through `transform`.
void bm_transform(benchmark::State& state, bool (*transform)(std::span<const float>, std::span<float>) noexcept) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> in = noise(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        const bool ok = transform(in, out);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n * sizeof(float)));
}

using namespace tarnweave::fft;
BENCHMARK_CAPTURE(bm_transform, rfft, &rfft_into)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(bm_transform, irfft, &irfft_into)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(bm_transform, rfft_four_lanes, &rfft_into_four_lanes)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(bm_transform, irfft_four_lanes, &irfft_into_four_lanes)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();

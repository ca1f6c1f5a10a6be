// Cost of one real transform at the sizes the spectral UGens use most
// (1024, the default) and the largest (4096), in each direction, in the
// lanes picked at load time and in four lanes. Items are transforms, bytes
// the N input floats.
#include <benchmark/benchmark.h>

#include <random>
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

void BM_rfft(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> in = noise(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        const bool ok = tarnweave::fft::rfft_into(in, out);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n * sizeof(float)));
}

void BM_irfft(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> in = noise(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        const bool ok = tarnweave::fft::irfft_into(in, out);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n * sizeof(float)));
}

// The same transforms in the four-lane butterfly code, for the gain of the
// wider lanes picked at load time.
void BM_rfft_four_lanes(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> in = noise(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        const bool ok = tarnweave::fft::rfft_into_four_lanes(in, out);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_irfft_four_lanes(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> in = noise(n);
    std::vector<float> out(n);
    for (auto _ : state) {
        const bool ok = tarnweave::fft::irfft_into_four_lanes(in, out);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_rfft)->Arg(1024)->Arg(4096);
BENCHMARK(BM_irfft)->Arg(1024)->Arg(4096);
BENCHMARK(BM_rfft_four_lanes)->Arg(1024)->Arg(4096);
BENCHMARK(BM_irfft_four_lanes)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();

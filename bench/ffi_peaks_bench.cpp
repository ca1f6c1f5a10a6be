// Building the peak cache of one hour of stereo audio at 48 kHz through the
// client library (base bucket 256), and of one channel of it. Items are
// samples read; the cache is sized once outside the loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ffi/tarnweave_ffi.h"

namespace {

constexpr std::size_t kFrames = 3600ull * 48000ull;
constexpr std::size_t kBaseBucket = 256;

// A tone with a slow swell: every bucket differs, no NaN.
const std::vector<float>& hour_of_stereo() {
    static const std::vector<float> data = [] {
        std::vector<float> v(kFrames * 2);
        for (std::size_t f = 0; f < kFrames; ++f) {
            const float t = static_cast<float>(f % 48000) * (1.0f / 48000.0f);
            v[2 * f] = std::sin(6.2831855f * 440.0f * t) * 0.5f;
            v[2 * f + 1] =
                std::cos(6.2831855f * 220.0f * t) * static_cast<float>(f % 96000) * (1.0f / 96000.0f);
        }
        return v;
    }();
    return data;
}

void BM_peaks_multi_build_hour_stereo(benchmark::State& state) {
    const auto& data = hour_of_stereo();
    std::vector<std::uint8_t> out(tarnweave_core_peaks_multi_cache_size(kFrames, 2, kBaseBucket));
    for (auto _ : state) {
        const std::size_t n = tarnweave_core_peaks_multi_build(data.data(), data.size(), 2, kBaseBucket,
                                                               out.data(), out.size());
        if (n != out.size()) state.SkipWithError("cache size mismatch");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
    state.counters["cache_bytes"] = static_cast<double>(out.size());
}

void BM_peaks_build_hour_mono(benchmark::State& state) {
    const auto& data = hour_of_stereo();
    std::vector<float> mono(kFrames);
    for (std::size_t f = 0; f < kFrames; ++f) mono[f] = data[2 * f];
    std::vector<std::uint8_t> out(tarnweave_core_peaks_cache_size(kFrames, kBaseBucket));
    for (auto _ : state) {
        const std::size_t n =
            tarnweave_core_peaks_build(mono.data(), mono.size(), kBaseBucket, out.data(), out.size());
        if (n != out.size()) state.SkipWithError("cache size mismatch");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mono.size()));
}

BENCHMARK(BM_peaks_multi_build_hour_stereo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_peaks_build_hour_mono)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

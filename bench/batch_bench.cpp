// The UGens that render side by side: one 64-frame call of n instances (each
// of its own synth) made one by one, against the same calls through the
// kind's batch function. Counter `per_call`: the time of one instance's call.
// Arguments: the kind (0 Sine, 1 Saw, 2 RLPF), then n; batch 0 makes the calls
// one by one, batch 1 through the batch function.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "bench/ugen_bench.hpp"

namespace {

using namespace tarnweave;
using tarnweave::bench::kBlockFrames;

struct BatchKind {
    std::string_view name;
    bool audio_signal;  // input 0 one value per frame (a filter's signal)
};

constexpr std::array<BatchKind, 3> kKinds = {{{"Sine", false}, {"Saw", false}, {"RLPF", true}}};

void BM_Batch(benchmark::State& state) {
    const BatchKind& kind = kKinds[static_cast<std::size_t>(state.range(0))];
    const auto n = static_cast<std::size_t>(state.range(1));
    const bool batched = state.range(2) != 0;
    const dsp::UGenDescriptor* d = bench::buildable_or_skip(state, kind.name);
    if (d == nullptr) return;
    if (d->batch == nullptr) {
        state.SkipWithError("no batch function");
        return;
    }
    std::vector<std::unique_ptr<dsp::UGen>> ugens;
    std::vector<std::vector<std::vector<float>>> storage(n);
    std::vector<std::vector<dsp::InputSlice>> slices(n);
    std::vector<std::vector<float>> wires(n, std::vector<float>(kBlockFrames));
    std::vector<dsp::UGen*> raw;
    std::vector<dsp::Inputs> inputs;
    std::vector<dsp::Output> outs;
    for (std::size_t k = 0; k < n; ++k) {
        ugens.push_back(bench::build_ugen(*d));
        const float f = 100.0f + 37.0f * static_cast<float>(k);
        if (kind.audio_signal) {
            std::vector<float> signal(kBlockFrames);
            for (std::size_t i = 0; i < kBlockFrames; ++i)
                signal[i] = static_cast<float>((i * 7 + k) % 64) / 32.0f - 1.0f;
            storage[k] = {signal, {2000.0f}, {0.5f}};
        } else {
            storage[k] = {{f}};
        }
        for (const auto& s : storage[k]) slices[k].emplace_back(s);
        raw.push_back(ugens.back().get());
        inputs.emplace_back(slices[k]);
        outs.emplace_back(wires[k]);
    }
    const dsp::ProcessCtx ctx = bench::block_ctx(kBlockFrames, false);
    for (auto _ : state) {
        if (batched) {
            d->batch(raw.data(), inputs.data(), outs.data(), n, ctx);
        } else {
            for (std::size_t k = 0; k < n; ++k) raw[k]->process(ctx, inputs[k], outs[k]);
        }
        benchmark::DoNotOptimize(wires.front().data());
        benchmark::ClobberMemory();
    }
    state.counters["per_call"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Batch)->ArgsProduct({{0, 1, 2}, {8, 16}, {0, 1}})->ArgNames({"kind", "n", "batch"});

}  // namespace

BENCHMARK_MAIN();

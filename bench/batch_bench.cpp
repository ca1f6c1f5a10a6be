// The UGens that render side by side: one 64-frame call of n instances (each
// of its own synth) made one by one, against the same calls through the
// kind's batch function. Counter `per_call`: the time of one instance's call.
// Arguments: the kind (0 Sine, 1 Saw, 2 RLPF, 3 Mul of a signal by a held
// value), then n; batch 0 makes the calls
// one by one, batch 1 through the batch function.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "src/dsp/io.hpp"

namespace {

using namespace tarnweave;
using tarnweave::bench::kBlockFrames;

struct BatchKind {
    std::string_view name;
    bool audio_signal;  // input 0 one value per frame (a filter's signal)
};

constexpr std::array<BatchKind, 4> kKinds = {
    {{"Sine", false}, {"Saw", false}, {"RLPF", true}, {"Mul", true}}};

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
    bench::BatchSet set(n);
    auto& [ugens, storage, slices, wires, raw, inputs, outs] = set;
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

BENCHMARK(BM_Batch)->ArgsProduct({{0, 1, 2, 3}, {8, 16}, {0, 1}})->ArgNames({"kind", "n", "batch"});

// The end of a batch of 16 synths whose last UGen is a Mul read by two Outs
// (to buses 0 and 1): the Muls through their batch function and the Outs'
// mix of their outputs (fold 0), or the two Outs' mix of the products in one
// pass (fold 1).
// Argument `held`: the Mul's second factor is one value (a gain), else a
// whole block (an envelope). Counter `per_synth`.
void BM_OutTail(benchmark::State& state) {
    constexpr std::size_t n = 16;
    const bool fold = state.range(0) != 0;
    const bool held = state.range(1) != 0;
    const dsp::UGenDescriptor* mul = bench::buildable_or_skip(state, "Mul");
    if (mul == nullptr) return;
    std::vector<std::vector<float>> a(n, std::vector<float>(kBlockFrames));
    std::vector<std::vector<float>> b(n, std::vector<float>(held ? 1 : kBlockFrames));
    std::vector<std::vector<float>> wires(n, std::vector<float>(kBlockFrames));
    std::vector<std::array<dsp::InputSlice, 2>> mul_slices(n);
    std::vector<std::array<dsp::InputSlice, 2>> out_slices(n);
    std::vector<std::unique_ptr<dsp::UGen>> ugens;
    std::vector<dsp::UGen*> raw;
    std::vector<dsp::Inputs> mul_in, out_in;
    std::vector<dsp::Output> mul_out, out_out;
    std::vector<float> bus0(kBlockFrames), bus1(kBlockFrames);
    const float bus_numbers[2] = {0.0f, 1.0f};
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t i = 0; i < kBlockFrames; ++i) a[k][i] = static_cast<float>((i * 5 + k) % 64) / 64.0f;
        for (std::size_t i = 0; i < b[k].size(); ++i) b[k][i] = 0.01f + 0.001f * static_cast<float>(i + k);
        mul_slices[k] = {dsp::InputSlice(a[k]), dsp::InputSlice(b[k])};
        out_slices[k] = {dsp::InputSlice(&bus_numbers[0], 1), dsp::InputSlice(wires[k])};
        ugens.push_back(bench::build_ugen(*mul));
        raw.push_back(ugens.back().get());
        mul_in.emplace_back(mul_slices[k]);
        mul_out.emplace_back(wires[k]);
        out_in.emplace_back(out_slices[k]);
        out_out.emplace_back();
    }
    float* buses0[n];
    float* buses1[n];
    for (std::size_t k = 0; k < n; ++k) {
        buses0[k] = bus0.data();
        buses1[k] = bus1.data();
    }
    const dsp::ProcessCtx ctx = bench::block_ctx(kBlockFrames, false);
    for (auto _ : state) {
        if (fold) {
            if (!dsp::io::Out::mix_products(buses0, buses1, mul_in.data(), n, ctx)) {
                state.SkipWithError("the mix takes no products here");
                return;
            }
        } else {
            mul->batch(raw.data(), mul_in.data(), mul_out.data(), n, ctx);
            dsp::io::Out::mix_batch(buses0, out_in.data(), out_out.data(), n, ctx);
            dsp::io::Out::mix_batch(buses1, out_in.data(), out_out.data(), n, ctx);
        }
        benchmark::DoNotOptimize(bus0.data());
        benchmark::DoNotOptimize(bus1.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_synth"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_OutTail)->ArgsProduct({{0, 1}, {1, 0}})->ArgNames({"fold", "held"});

}  // namespace

BENCHMARK_MAIN();

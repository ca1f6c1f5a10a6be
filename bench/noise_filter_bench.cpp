// The noise generators, filters and lags of sixteen synths of one definition:
// one 64-frame call of each of the sixteen instances, made one by one
// ("each") or through the kind's batch function where it has one ("batch";
// a kind without one, or a call its batch function refuses, makes the calls
// one by one there too, so the two agree on a build without the function).
//
// Shapes: "held" gives the signal one value per frame and every other input
// one value for the call (constants and controls); "audio" gives every input
// one value per frame (a swept cutoff, a modulated lag time or density).
// Kinds without inputs run only "held". Counter `per_call`: the time of one
// instance's call.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave;
using bench::kBlockFrames;

constexpr std::size_t kSynths = 16;

struct BatchKind {
    std::string_view name;
    bool signal;                // input 0 is a signal to filter or smooth
    std::vector<float> values;  // one typical value per input after the signal
};

const std::vector<BatchKind>& kinds() {
    static const std::vector<BatchKind> k = {
        {"PinkNoise", false, {}},
        {"BrownNoise", false, {}},
        {"GrayNoise", false, {}},
        {"ClipNoise", false, {}},
        {"LFNoise0", false, {500.0f}},
        {"LFNoise1", false, {500.0f}},
        {"LFNoise2", false, {500.0f}},
        {"LFClipNoise", false, {500.0f}},
        {"Dust", false, {200.0f}},
        {"Dust2", false, {200.0f}},
        {"Crackle", false, {1.9f}},
        {"LPF", true, {1200.0f}},
        {"HPF", true, {1200.0f}},
        {"RLPF", true, {1200.0f, 0.4f}},
        {"RHPF", true, {1200.0f, 0.4f}},
        {"BPF", true, {1200.0f, 0.4f}},
        {"BRF", true, {1200.0f, 0.4f}},
        {"Svf", true, {1200.0f, 0.4f, 0.5f, 0.3f, 0.2f}},
        {"OnePole", true, {0.9f}},
        {"OneZero", true, {0.5f}},
        {"LeakDC", true, {0.995f}},
        {"Integrator", true, {0.99f}},
        {"Lag", true, {0.05f}},
        {"VarLag", true, {0.01f, 0.2f}},
    };
    return k;
}

void bm_batch(benchmark::State& state, const BatchKind& kind, bool audio, bool batched) {
    const dsp::UGenDescriptor* d = bench::buildable_or_skip(state, kind.name);
    if (d == nullptr) return;
    bench::BatchSet set(kSynths);
    auto& [ugens, storage, slices, wires, raw, inputs, outs] = set;
    for (std::size_t k = 0; k < kSynths; ++k) {
        dsp::BuildCtx bctx{1000 + k, bench::kSampleRate};
        ugens.push_back(bench::build_ugen(*d, {}, bctx));
        const float spread = 1.0f + 0.01f * static_cast<float>(k);
        if (kind.signal) {
            std::vector<float> signal(kBlockFrames);
            for (std::size_t i = 0; i < kBlockFrames; ++i)
                signal[i] = static_cast<float>((i * 7 + k) % 64) / 32.0f - 1.0f;
            storage[k].push_back(std::move(signal));
        }
        for (float v : kind.values) {
            if (audio) {
                std::vector<float> s(kBlockFrames);
                for (std::size_t i = 0; i < kBlockFrames; ++i)
                    s[i] = v * spread * (1.0f + 0.002f * static_cast<float>(i));
                storage[k].push_back(std::move(s));
            } else {
                storage[k].push_back({v * spread});
            }
        }
        for (const auto& s : storage[k]) slices[k].emplace_back(s);
        raw.push_back(ugens.back().get());
        inputs.emplace_back(slices[k]);
        outs.emplace_back(wires[k]);
    }
    const dsp::ProcessCtx ctx = bench::block_ctx(kBlockFrames, false);
    for (auto _ : state) {
        if (!batched || d->batch == nullptr || !d->batch(raw.data(), inputs.data(), outs.data(), kSynths, ctx))
            for (std::size_t k = 0; k < kSynths; ++k) raw[k]->process(ctx, inputs[k], outs[k]);
        benchmark::DoNotOptimize(wires.front().data());
        benchmark::ClobberMemory();
    }
    state.counters["per_call"] = benchmark::Counter(static_cast<double>(kSynths),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

const bool kRegistered = [] {
    for (const BatchKind& k : kinds()) {
        for (const bool audio : {false, true}) {
            if (audio && k.values.empty()) continue;
            for (const bool batched : {false, true}) {
                const std::string name = std::string(k.name) + (audio ? "/audio" : "/held") +
                                         (batched ? "/batch" : "/each");
                benchmark::RegisterBenchmark(name.c_str(), bm_batch, k, audio, batched);
            }
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

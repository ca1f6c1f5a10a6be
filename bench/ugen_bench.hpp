// The harness shared by the per-UGen benchmarks: find a UGen's registry entry,
// lay out its input slices, set up the call context of one block, and time one
// process call per iteration. Each benchmark file keeps its own table of kinds
// and its own choice of input values; only the plumbing lives here.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "src/dsp/registry.hpp"

namespace tarnweave::bench {

constexpr float kSampleRate = 48000.0f;
constexpr std::size_t kBlockFrames = 64;

// A UGen kind and one typical value per input.
struct Kind {
    std::string_view name;
    std::vector<float> inputs;
};

// The registry entry of `name`, or null (the benchmark then reports
// "no constructor" and is skipped) when there is none or it cannot be built.
inline const dsp::UGenDescriptor* buildable_or_skip(benchmark::State& state, std::string_view name) {
    const dsp::UGenDescriptor* d = dsp::registry::lookup(name);
    if (d == nullptr || d->build == nullptr) {
        state.SkipWithError("no constructor");
        return nullptr;
    }
    return d;
}

// The UGens of one batch call with their inputs and output wires, laid out
// as a synth lays them out: storage[k] holds UGen k's input values, slices[k]
// views them, and wires[k] takes its block of output.
struct BatchSet {
    explicit BatchSet(std::size_t n) : storage(n), slices(n), wires(n, std::vector<float>(kBlockFrames)) {}
    std::vector<std::unique_ptr<dsp::UGen>> ugens;
    std::vector<std::vector<std::vector<float>>> storage;
    std::vector<std::vector<dsp::InputSlice>> slices;
    std::vector<std::vector<float>> wires;
    std::vector<dsp::UGen*> raw;
    std::vector<dsp::Inputs> inputs;
    std::vector<dsp::Output> outs;
};

// A fresh instance of `d`, built as a synth builds it.
inline std::unique_ptr<dsp::UGen> build_ugen(const dsp::UGenDescriptor& d, const dsp::UGenConfig& config = {},
                                             dsp::BuildCtx bctx = {}) {
    return d.build(config, bctx);
}

// One slice per input of `d`: a full block where `full(k)` holds for input
// k, a single value elsewhere; `value(k, i)` is frame i of input k.
template <class Full, class Value>
std::vector<std::vector<float>> arity_inputs(const dsp::UGenDescriptor& d, Full&& full, Value&& value) {
    std::vector<std::vector<float>> storage(d.arity.n);
    for (std::size_t k = 0; k < storage.size(); ++k) {
        storage[k].resize(full(k) ? kBlockFrames : 1);
        for (std::size_t i = 0; i < storage[k].size(); ++i) storage[k][i] = value(k, i);
    }
    return storage;
}

// One slice per value: a single value, or with `audio` a full block sweeping
// slowly up from the value, so per-frame paths really vary.
inline std::vector<std::vector<float>> swept_inputs(const std::vector<float>& values, bool audio) {
    std::vector<std::vector<float>> storage;
    for (float v : values) {
        if (audio) {
            std::vector<float> s(kBlockFrames);
            for (std::size_t i = 0; i < kBlockFrames; ++i) s[i] = v * (1.0f + 0.001f * static_cast<float>(i));
            storage.push_back(std::move(s));
        } else {
            storage.push_back({v});
        }
    }
    return storage;
}

// The context of one call covering `frames` frames at `sample_rate`; a
// control-rate (`kr`) UGen runs at one value per 64-frame block.
inline dsp::ProcessCtx block_ctx(std::size_t frames, bool kr, float sample_rate = kSampleRate) {
    dsp::ProcessCtx ctx;
    ctx.frames = frames;
    ctx.sample_rate = sample_rate;
    ctx.rate = kr ? sample_rate / static_cast<float>(kBlockFrames) : sample_rate;
    return ctx;
}

// Times `call` (one process call writing `out`) once per iteration; items/s
// counts output frames.
template <class Call>
void time_calls(benchmark::State& state, const std::vector<float>& out, Call&& call) {
    for (auto _ : state) {
        call();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

// The common case: the same inputs on every call.
inline void time_process(benchmark::State& state, dsp::UGen& ugen, const dsp::ProcessCtx& ctx,
                         const std::vector<dsp::InputSlice>& inputs, std::vector<float>& out) {
    time_calls(state, out, [&] { ugen.process(ctx, inputs, out); });
}

}  // namespace tarnweave::bench

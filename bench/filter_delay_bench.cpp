// Cost of one process call of each filter and delay UGen, built through its
// registry entry as a synth builds it.
//
// Shapes: "ar" is a 64-frame call whose signal is audio rate and whose other
// inputs are single values (constants or controls: the common case, and the
// one where the filters evaluate tan once and the delays locate their read
// once per call); "ar_mod" is a 64-frame call with every input audio rate
// (gliding cutoff, per-frame delay times and feedback); "kr" is a
// control-rate call: single-valued inputs and one output value.
// Time per iteration is the time of one call; items/s counts output frames.
//
// The delays also run "/frames": the same call one frame after another (the
// definition the chunked line keeps to the bit), so the pair gives the
// chunked line's speed-up; and "/short": a held delay of 19.5 frames, shorter
// than the call, which the chunked line cuts into pieces.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "src/dsp/delay.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

enum class Shape { Ar, ArModulated, Kr, Short };

constexpr float kSr = 48000.0f;

bool is_delay(std::string_view name) {
    return name.find("Delay") != std::string_view::npos || name.find("Comb") != std::string_view::npos ||
           name.find("Allpass") != std::string_view::npos;
}

// A plausible value for each input position of the two families: signal,
// then freq or delay time, then rq or decay time, then the Svf gains. The
// filter's coefficient input (position 1 of the one-pole forms) is in range too.
float input_value(std::string_view name, Shape shape, std::size_t k, std::size_t i) {
    const float wobble = 0.001f * static_cast<float>(i);
    const bool delay = is_delay(name);
    const bool one_pole = name == "OnePole" || name == "OneZero" || name == "LeakDC" || name == "Integrator";
    switch (k) {
        case 0:
            return 0.5f - wobble;
        case 1:
            if (delay && shape == Shape::Short) return 19.5f / kSr;
            if (delay) return 0.0123f + 0.00001f * static_cast<float>(i);
            if (one_pole) return 0.9f - 0.1f * wobble;
            return 1200.0f + 10.0f * static_cast<float>(i);
        case 2:
            return delay ? 1.5f : 0.4f + wobble;
        default:
            return 0.3f + wobble;
    }
}

void bm_process(benchmark::State& state, std::string name, Shape shape, bool frames) {
    const UGenDescriptor* d = buildable_or_skip(state, name);
    if (d == nullptr) return;
    UGenConfig config;
    config.max_delay = 0.1f;
    BuildCtx build;
    build.sample_rate = kSr;
    std::unique_ptr<UGen> ugen = build_ugen(*d, config, build);

    const auto storage = arity_inputs(
        *d, [&](std::size_t k) { return shape == Shape::ArModulated || (shape != Shape::Kr && k == 0); },
        [&](std::size_t k, std::size_t i) { return input_value(name, shape, k, i); });
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> out(shape == Shape::Kr ? 1 : 64);
    const ProcessCtx ctx = block_ctx(64, shape == Shape::Kr, kSr);
    if (frames) {
        auto& line = dynamic_cast<delay::Delay&>(*ugen);
        time_calls(state, out, [&] { line.process_frames(ctx, inputs, out); });
    } else {
        time_process(state, *ugen, ctx, inputs, out);
    }
}

const bool registered = [] {
    const char* names[] = {"LPF",      "HPF",     "RLPF",    "RHPF",     "BPF",        "Resonz", "BRF",
                           "Svf",      "OnePole", "OneZero", "LeakDC",   "Integrator", "DelayN", "CombN",
                           "AllpassN", "DelayL",  "CombL",   "AllpassL", "DelayC",     "CombC",  "AllpassC"};
    const std::pair<Shape, const char*> shapes[] = {
        {Shape::Ar, "ar"}, {Shape::ArModulated, "ar_mod"}, {Shape::Kr, "kr"}};
    for (const char* name : names) {
        const bool delay = is_delay(name);
        for (const auto& [shape, shape_name] : shapes) {
            const std::string base = std::string(name) + "/" + shape_name;
            benchmark::RegisterBenchmark(base.c_str(), bm_process, std::string(name), shape, false);
            if (delay && shape != Shape::Kr)
                benchmark::RegisterBenchmark((base + "/frames").c_str(), bm_process, std::string(name), shape,
                                             true);
        }
        if (delay) {
            benchmark::RegisterBenchmark((std::string(name) + "/short").c_str(), bm_process,
                                         std::string(name), Shape::Short, false);
            benchmark::RegisterBenchmark((std::string(name) + "/short/frames").c_str(), bm_process,
                                         std::string(name), Shape::Short, true);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

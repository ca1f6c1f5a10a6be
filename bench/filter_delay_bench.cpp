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
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

enum class Shape { Ar, ArModulated, Kr };

constexpr float kSr = 48000.0f;

// A plausible value for each input position of the two families: signal,
// then freq or delay time, then rq or decay time, then the Svf gains. The
// filter's coefficient input (position 1 of the one-pole forms) is in range too.
float input_value(std::string_view name, std::size_t k, std::size_t i) {
    const float wobble = 0.001f * static_cast<float>(i);
    const bool delay = name.find("Delay") != std::string_view::npos ||
                       name.find("Comb") != std::string_view::npos ||
                       name.find("Allpass") != std::string_view::npos;
    const bool one_pole = name == "OnePole" || name == "OneZero" || name == "LeakDC" || name == "Integrator";
    switch (k) {
        case 0:
            return 0.5f - wobble;
        case 1:
            if (delay) return 0.0123f + 0.00001f * static_cast<float>(i);
            if (one_pole) return 0.9f - 0.1f * wobble;
            return 1200.0f + 10.0f * static_cast<float>(i);
        case 2:
            return delay ? 1.5f : 0.4f + wobble;
        default:
            return 0.3f + wobble;
    }
}

void bm_process(benchmark::State& state, std::string name, Shape shape) {
    const UGenDescriptor* d = buildable_or_skip(state, name);
    if (d == nullptr) return;
    UGenConfig config;
    config.max_delay = 0.1f;
    BuildCtx build;
    build.sample_rate = kSr;
    std::unique_ptr<UGen> ugen = build_ugen(*d, config, build);

    const std::size_t frames = shape == Shape::Kr ? 1 : 64;
    const auto storage = arity_inputs(
        *d, [&](std::size_t k) { return (shape == Shape::ArModulated) || (shape == Shape::Ar && k == 0); },
        [&](std::size_t k, std::size_t i) { return input_value(name, k, i); });
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> out(frames);
    const ProcessCtx ctx = block_ctx(64, shape == Shape::Kr, kSr);
    time_process(state, *ugen, ctx, inputs, out);
}

const bool registered = [] {
    const char* names[] = {"LPF",      "HPF",     "RLPF",    "RHPF",     "BPF",        "Resonz", "BRF",
                           "Svf",      "OnePole", "OneZero", "LeakDC",   "Integrator", "DelayN", "CombN",
                           "AllpassN", "DelayL",  "CombL",   "AllpassL", "DelayC",     "CombC",  "AllpassC"};
    const std::pair<Shape, const char*> shapes[] = {
        {Shape::Ar, "ar"}, {Shape::ArModulated, "ar_mod"}, {Shape::Kr, "kr"}};
    for (const char* name : names)
        for (const auto& [shape, shape_name] : shapes)
            benchmark::RegisterBenchmark((std::string(name) + "/" + shape_name).c_str(), bm_process,
                                         std::string(name), shape);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

// Cost of one process call of each lag and envelope UGen, built through its
// registry entry as a synth builds it.
//
// Shapes: "ar" is a 64-frame call (signal inputs as full audio-rate slices,
// times and levels as single values, the common case); "ar_mod" makes the
// time inputs audio rate as well, so the coefficient cache sees a new value
// every frame; "kr" is a control-rate call with one output value. Lines run
// with a duration long enough never to finish inside the benchmark; EnvGen
// runs an attack/decay loop so every frame evaluates a segment shape.
#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

enum class Shape { Ar, ArMod, Kr };

std::vector<float> wobble(float base, float depth) {
    std::vector<float> v(64);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + depth * static_cast<float>(i % 7) / 7.0f;
    return v;
}

std::vector<std::vector<float>> inputs_for(std::string_view name, Shape shape) {
    const bool ar = shape != Shape::Kr;
    const bool mod = shape == Shape::ArMod;
    const std::vector<float> signal = ar ? wobble(-0.5f, 1.0f) : std::vector<float>{0.3f};
    if (name == "Lag") return {signal, mod ? wobble(0.01f, 0.02f) : std::vector<float>{0.05f}};
    if (name == "VarLag")
        return {signal, mod ? wobble(0.01f, 0.02f) : std::vector<float>{0.01f},
                mod ? wobble(0.1f, 0.02f) : std::vector<float>{0.2f}};
    if (name == "Line") return {{0.0f}, {1.0f}, {1e6f}, {2.0f}};
    if (name == "XLine") return {{0.01f}, {1.0f}, {1e6f}, {2.0f}};
    // EnvGen: gate open, a sine attack and a curved decay looping forever.
    std::vector<std::vector<float>> in = {{1.0f}, {1.0f}, {0.0f}, {1.0f}, {2.0f},
                                          {0.0f}, {3.0f}, {2.0f}, {0.0f}};
    for (const auto& seg :
         {std::vector<float>{1.0f, 0.01f, 3.0f, 0.0f}, std::vector<float>{0.2f, 0.05f, 5.0f, -4.0f},
          std::vector<float>{0.0f, 0.3f, 3.0f, 0.0f}})
        for (float v : seg) in.push_back({v});
    if (mod) in[3] = wobble(0.5f, 1.0f);  // time_scale per frame
    return in;
}

void bm_process(benchmark::State& state, std::string_view name, Shape shape) {
    const UGenDescriptor* d = buildable_or_skip(state, name);
    if (d == nullptr) return;
    std::unique_ptr<UGen> ugen = build_ugen(*d);
    const auto storage = inputs_for(name, shape);
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> out(shape == Shape::Kr ? 1 : 64);
    const ProcessCtx ctx = block_ctx(64, shape == Shape::Kr);
    time_process(state, *ugen, ctx, inputs, out);
}

BENCHMARK_CAPTURE(bm_process, Lag_ar, "Lag", Shape::Ar);
BENCHMARK_CAPTURE(bm_process, Lag_ar_mod, "Lag", Shape::ArMod);
BENCHMARK_CAPTURE(bm_process, Lag_kr, "Lag", Shape::Kr);
BENCHMARK_CAPTURE(bm_process, VarLag_ar, "VarLag", Shape::Ar);
BENCHMARK_CAPTURE(bm_process, VarLag_ar_mod, "VarLag", Shape::ArMod);
BENCHMARK_CAPTURE(bm_process, VarLag_kr, "VarLag", Shape::Kr);
BENCHMARK_CAPTURE(bm_process, Line_ar, "Line", Shape::Ar);
BENCHMARK_CAPTURE(bm_process, Line_kr, "Line", Shape::Kr);
BENCHMARK_CAPTURE(bm_process, XLine_ar, "XLine", Shape::Ar);
BENCHMARK_CAPTURE(bm_process, XLine_kr, "XLine", Shape::Kr);
BENCHMARK_CAPTURE(bm_process, EnvGen_ar, "EnvGen", Shape::Ar);
BENCHMARK_CAPTURE(bm_process, EnvGen_ar_mod, "EnvGen", Shape::ArMod);

}  // namespace

BENCHMARK_MAIN();

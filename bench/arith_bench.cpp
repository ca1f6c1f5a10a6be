// Cost of one process call of each arithmetic UGen, built through its
// registry entry as a synth builds it.
//
// Shapes: "ar" is a 64-frame call with every input a full audio-rate slice;
// "ar_bcast" is a 64-frame call whose first input is audio rate and the others
// single values (constants or controls, the common case in definitions);
// "kr" is a control-rate call: single-valued inputs and one output value.
// Time per iteration is the time of one call; items/s counts output frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ugen_bench.hpp"
#include "src/dsp/registry.hpp"

namespace {

using namespace tarnweave::dsp;
using namespace tarnweave::bench;

struct Kind {
    std::string label;
    std::string_view name;
    std::optional<std::uint32_t> op;
};

enum class Shape { Ar, ArBroadcast, Kr };

void bm_process(benchmark::State& state, Kind kind, Shape shape) {
    const UGenDescriptor* d = buildable_or_skip(state, kind.name);
    if (d == nullptr) return;
    UGenConfig config;
    config.op = kind.op;
    std::unique_ptr<UGen> ugen = build_ugen(*d, config);

    const std::size_t frames = shape == Shape::Kr ? 1 : 64;
    const auto storage = arity_inputs(
        *d, [&](std::size_t k) { return shape == Shape::Ar || (shape == Shape::ArBroadcast && k == 0); },
        [](std::size_t k, std::size_t i) {
            return 0.25f + 0.01f * static_cast<float>(i) + 0.5f * static_cast<float>(k);
        });
    std::vector<InputSlice> inputs(storage.begin(), storage.end());
    std::vector<float> out(frames);
    const ProcessCtx ctx = block_ctx(frames, shape == Shape::Kr);
    time_process(state, *ugen, ctx, inputs, out);
}

// Registered before main runs, one benchmark per kind and shape.
const bool registered = [] {
    const Kind kinds[] = {
        {"BinaryOpUGen", "BinaryOpUGen", std::nullopt},  // add
        {"BinaryOpUGen/pow", "BinaryOpUGen", 5u},
        {"BinaryOpUGen/fold2", "BinaryOpUGen", 35u},
        {"UnaryOpUGen", "UnaryOpUGen", std::nullopt},  // neg
        {"UnaryOpUGen/sin", "UnaryOpUGen", 2u},
        {"MulAdd", "MulAdd", std::nullopt},
        {"Sum3", "Sum3", std::nullopt},
        {"Sum4", "Sum4", std::nullopt},
        {"Add", "Add", std::nullopt},
        {"Sub", "Sub", std::nullopt},
        {"Mul", "Mul", std::nullopt},
        {"Div", "Div", std::nullopt},
    };
    const std::pair<Shape, const char*> shapes[] = {
        {Shape::Ar, "ar"}, {Shape::ArBroadcast, "ar_bcast"}, {Shape::Kr, "kr"}};
    for (const Kind& kind : kinds)
        for (const auto& [shape, shape_name] : shapes)
            benchmark::RegisterBenchmark(("arith/" + kind.label + "/" + shape_name).c_str(), bm_process, kind,
                                         shape);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

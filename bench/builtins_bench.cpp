// Cost of the operator kernels per sample, one 64-frame block per call, for
// every operator in every broadcast shape: "aa" both inputs full blocks, "as"
// the second input one value, "sa" the first input one value, "ss" both one
// value (computed once, then filled). The unary ones run "a" (a full block)
// and "s" (one value). Flush-to-zero is on, as on the DSP threads.
//
// "path/<isa>/..." runs one array kernel on each instruction-set path the
// processor has (portable 4 lanes, AVX2 8), over a block and over an odd
// length.
//
// Besides items/s, each run reports ns_per_sample directly.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "core/builtins.hpp"
#include "core/denormals.hpp"

namespace {

namespace bi = tarnweave::builtins;
constexpr std::size_t kBlock = 64;

enum class Shape { ArrayArray, ArrayScalar, ScalarArray, ScalarScalar };

struct Operands {
    std::array<float, kBlock> a{};
    std::array<float, kBlock> b{};
};

// Values in the range a synth usually feeds each operator: gcd and lcm get
// integers, the others audio-range values with positive bounds for fold2,
// wrap2 and the like.
Operands binary_operands(bi::BinaryOp op) {
    std::mt19937 rng(42);
    Operands o;
    const bool integers = op == bi::BinaryOp::Gcd || op == bi::BinaryOp::Lcm;
    std::uniform_real_distribution<float> signal(-4.0f, 4.0f);
    std::uniform_real_distribution<float> bound(0.5f, 3.0f);
    std::uniform_int_distribution<int> whole_a(-1000, 1000);
    std::uniform_int_distribution<int> whole_b(1, 200);
    for (std::size_t i = 0; i < kBlock; ++i) {
        o.a[i] = integers ? static_cast<float>(whole_a(rng)) : signal(rng);
        o.b[i] = integers ? static_cast<float>(whole_b(rng)) : bound(rng);
    }
    return o;
}

std::span<const float> shaped(const std::array<float, kBlock>& v, bool full) {
    return full ? std::span<const float>(v) : std::span<const float>(v.data(), 1);
}

void per_sample(benchmark::State& state) {
    const auto samples = static_cast<double>(state.iterations() * kBlock);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void binary(benchmark::State& state, bi::BinaryOp op, Shape shape) {
    tarnweave::FlushDenormals ftz;
    const Operands in = binary_operands(op);
    std::array<float, kBlock> out{};
    const bool a_full = shape == Shape::ArrayArray || shape == Shape::ArrayScalar;
    const bool b_full = shape == Shape::ArrayArray || shape == Shape::ScalarArray;
    const auto a = shaped(in.a, a_full);
    const auto b = shaped(in.b, b_full);
    for (auto _ : state) {
        bi::binary_slice(op, a, b, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_sample(state);
}

void unary(benchmark::State& state, bi::UnaryOp op, bool full) {
    tarnweave::FlushDenormals ftz;
    // (0.05, 0.95) is inside the domain of every operator (asin, log, ...).
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(0.05f, 0.95f);
    std::array<float, kBlock> x{};
    for (auto& v : x) v = dist(rng);
    std::array<float, kBlock> out{};
    const auto in = shaped(x, full);
    for (auto _ : state) {
        bi::unary_slice(op, in, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_sample(state);
}

// One array kernel on a given instruction-set path, for the cheap operators
// a synth uses most, over a full block and over an odd length (vector tails).
void binary_path(benchmark::State& state, bi::Isa isa, bi::BinaryOp op, Shape shape, std::size_t n) {
    if (isa > bi::best_isa()) {
        state.SkipWithError("path not on this processor");
        return;
    }
    tarnweave::FlushDenormals ftz;
    const Operands in = binary_operands(op);
    std::array<float, kBlock> out{};
    for (auto _ : state) {
        if (shape == Shape::ArrayArray)
            bi::binary_array_array(isa, op, in.a.data(), in.b.data(), out.data(), n);
        else
            bi::binary_array_scalar(isa, op, in.a.data(), in.b[0], out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_sample(state);
}

const bool registered_paths = [] {
    const std::pair<bi::Isa, const char*> isas[] = {{bi::Isa::Portable, "portable"}, {bi::Isa::Avx2, "avx2"}};
    const bi::BinaryOp ops[] = {bi::BinaryOp::Add, bi::BinaryOp::Mul, bi::BinaryOp::Clip2};
    for (const auto& [isa, isa_name] : isas) {
        for (const bi::BinaryOp op : ops) {
            for (const std::size_t n : {kBlock, std::size_t{61}}) {
                for (const auto& [shape, tag] :
                     {std::pair{Shape::ArrayArray, "aa"}, std::pair{Shape::ArrayScalar, "as"}}) {
                    const std::string name = "path/" + std::string(isa_name) + "/" + std::string(op.name()) +
                                             "/" + tag + "/" + std::to_string(n);
                    benchmark::RegisterBenchmark(name.c_str(), binary_path, isa, op, shape, n);
                }
            }
        }
    }
    return true;
}();

const bool registered = [] {
    const std::pair<Shape, const char*> shapes[] = {{Shape::ArrayArray, "aa"},
                                                    {Shape::ArrayScalar, "as"},
                                                    {Shape::ScalarArray, "sa"},
                                                    {Shape::ScalarScalar, "ss"}};
    for (std::uint32_t n = 0; n < bi::BinaryOp::count; ++n) {
        const bi::BinaryOp op = *bi::BinaryOp::from_number(n);
        for (const auto& [shape, tag] : shapes) {
            const std::string name = "binary/" + std::string(op.name()) + "/" + tag;
            benchmark::RegisterBenchmark(name.c_str(), binary, op, shape);
        }
    }
    for (std::uint32_t n = 0; n < bi::UnaryOp::count; ++n) {
        const bi::UnaryOp op = *bi::UnaryOp::from_number(n);
        for (const bool full : {true, false}) {
            const std::string name = "unary/" + std::string(op.name()) + (full ? "/a" : "/s");
            benchmark::RegisterBenchmark(name.c_str(), unary, op, full);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();

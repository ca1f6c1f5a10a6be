// The client library's operator kernels against the server's operator UGens:
// every operator, every broadcast shape, over values that reach each rule's
// corners, must give the server's samples bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ffi/tarnweave_ffi.h"
#include "tests/support/ugen_rig.hpp"

namespace {

using tarnweave::dsp::BuildCtx;
using tarnweave::dsp::ProcessCtx;
using tarnweave::dsp::UGenConfig;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Zeros, signs, halves, integers near shifts and saturation, tiny, huge,
// infinities and NaN.
std::vector<float> corner_values() {
    // 1e-40 is subnormal (the smallest normal float is about 1.18e-38), so a side that flushes
    // such values to zero gives different bits. 2.1e9 still fits a signed 32-bit integer, while
    // 3e9 and -3e9 do not.
    return {0.0f,  -0.0f, 0.5f,   -0.5f,  1.0f,    -1.0f, 1.5f,   -2.5f,  3.0f,   4.0f,  -7.25f,
            33.0f, 69.0f, 440.0f, 1e-40f, -1e-30f, 1e30f, -3e9f,  3e9f,   2.1e9f, 1e20f, kInf,
            -kInf, kNaN,  0.25f,  0.75f,  -0.3f,   12.0f, -18.0f, 100.0f, 6.9f,   -6.9f};
}

// Every value of `values` against every value: a and b of equal length.
void all_pairs(const std::vector<float>& values, std::vector<float>& a, std::vector<float>& b) {
    // Both vectors are appended to, so they must come in empty for the pairs to line up from index
    // 0. The 32 corner values give 1024 pairs: a holds each value 32 times in a row while b runs
    // through the whole list.
    for (float x : values)
        for (float y : values) {
            a.push_back(x);
            b.push_back(y);
        }
}

// The server's UGen `name` with operator `op`, run in 64-frame calls.
std::vector<float> server(const char* name, std::uint32_t op, const std::vector<std::vector<float>>& inputs,
                          std::size_t n) {
    UGenConfig config;
    config.op = op;
    auto ugen = tw_test::build_pure(name, BuildCtx{1}, config);
    EXPECT_NE(ugen, nullptr);
    std::vector<float> out;
    // One UGen instance runs through all the calls, so whatever it keeps between calls carries on.
    // The last call takes the remainder: 433 samples make six calls of 64 and one of 49.
    for (std::size_t at = 0; at < n; at += 64) {
        const std::size_t frames = std::min<std::size_t>(64, n - at);
        std::vector<std::vector<float>> slices;
        // An input of length 1 goes to each call whole, as a held value. A longer one is cut to
        // the frames of this call and so needs at least n samples.
        for (const auto& in : inputs)
            slices.push_back(in.size() == 1 ? in
                                            : std::vector<float>(in.begin() + at, in.begin() + at + frames));
        ProcessCtx ctx;
        ctx.frames = frames;
        ctx.rate = 48000.0f;
        ctx.sample_rate = 48000.0f;
        const auto block = tw_test::run_call(*ugen, slices, ctx);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

TEST(FfiKernels, EveryBinaryOperatorMatchesTheServersUGenInEveryShape) {
    std::vector<float> a;
    std::vector<float> b;
    all_pairs(corner_values(), a, b);
    const std::size_t n = a.size();
    const std::vector<float> one_a{-2.5f};
    const std::vector<float> one_b{3.0f};
    for (std::uint32_t op = 0; op < 40; ++op) {
        struct Shape {
            const std::vector<float>& a;
            const std::vector<float>& b;
        };
        // A vector of length 1 is the broadcast side. Even with both sides held, the output is n
        // samples long, so the single result has to be repeated over all of them.
        for (const Shape& s : {Shape{a, b}, Shape{one_a, b}, Shape{a, one_b}, Shape{one_a, one_b}}) {
            // The fill value makes a sample the kernel left unwritten stand out in the comparison.
            std::vector<float> out(n, -12345.0f);
            ASSERT_EQ(
                tarnweave_core_binary(op, s.a.data(), s.a.size(), s.b.data(), s.b.size(), out.data(), n), 0);
            tw_test::expect_same(out, server("BinaryOpUGen", op, {s.a, s.b}, n),
                                 "binary op " + std::to_string(op) + " shape " + std::to_string(s.a.size()) +
                                     "x" + std::to_string(s.b.size()));
        }
    }
}

TEST(FfiKernels, EveryUnaryOperatorMatchesTheServersUGen) {
    std::vector<float> x = corner_values();
    // Adds 401 evenly spaced points from -74 to 74, which brings n to 433.
    for (int i = -200; i <= 200; ++i) x.push_back(static_cast<float>(i) * 0.37f);
    const std::size_t n = x.size();
    for (std::uint32_t op = 0; op < 37; ++op) {
        std::vector<float> out(n, -12345.0f);
        ASSERT_EQ(tarnweave_core_unary(op, x.data(), n, out.data(), n), 0);
        tw_test::expect_same(out, server("UnaryOpUGen", op, {x}, n), "unary op " + std::to_string(op));
        // The held shape: x[7] is -2.5, spread over 64 output samples.
        const std::vector<float> one{x[7]};
        ASSERT_EQ(tarnweave_core_unary(op, one.data(), 1, out.data(), 64), 0);
        // out still has its 433 samples from the run above, so it is cut to the 64 just written
        // before it is compared with the server's 64.
        out.resize(64);
        tw_test::expect_same(out, server("UnaryOpUGen", op, {one}, 64),
                             "unary op " + std::to_string(op) + " held");
    }
}

}  // namespace

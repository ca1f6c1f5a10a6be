#include "core/envshape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using tarnweave::envshape::shape_value;
namespace es = tarnweave::envshape;

bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

struct Case {
    const char* what;
    std::int32_t shape;
    float curve, start, end, t;
    float expected;  // exact
};

// Values whose exact float result follows from the shape's formula by hand.
constexpr std::array<Case, 24> kExact = {{
    {"step is at its end at once", es::Step, 0.0f, 2.0f, 5.0f, 0.0f, 5.0f},
    {"step mid-segment", es::Step, 0.0f, 2.0f, 5.0f, 0.7f, 5.0f},
    {"hold keeps its start", es::Hold, 0.0f, 2.0f, 5.0f, 0.99f, 2.0f},
    {"linear quarter", es::Linear, 0.0f, 1.0f, 3.0f, 0.25f, 1.5f},
    {"linear falling", es::Linear, 0.0f, 4.0f, 2.0f, 0.5f, 3.0f},
    {"exponential half of 1..4 is the geometric mean", es::Exponential, 0.0f, 1.0f, 4.0f, 0.5f, 2.0f},
    {"exponential falling 8..2", es::Exponential, 0.0f, 8.0f, 2.0f, 0.5f, 4.0f},
    {"exponential negative levels", es::Exponential, 0.0f, -1.0f, -4.0f, 0.5f, -2.0f},
    {"exponential between 1 and -1 is linear", es::Exponential, 0.0f, 1.0f, -1.0f, 0.5f, 0.0f},
    {"exponential from 0 starts at 1e-5", es::Exponential, 0.0f, 0.0f, 1.0f, 0.0f, 0.00001f},
    {"exponential from tiny negative starts at -1e-5", es::Exponential, 0.0f, -1e-9f, -1.0f, 0.0f, -0.00001f},
    {"sine start", es::Sine, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
    {"sine middle", es::Sine, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f},
    {"sine middle falling", es::Sine, 0.0f, 1.0f, 0.0f, 0.5f, 0.5f},
    {"welch rising start", es::Welch, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f},
    {"welch falling start", es::Welch, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f},
    {"curve 0 is linear", es::Curve, 0.0f, 1.0f, 3.0f, 0.25f, 1.5f},
    {"curve below 0.001 is linear", es::Curve, 0.0009f, 1.0f, 3.0f, 0.25f, 1.5f},
    {"curve starts at its start", es::Curve, 4.0f, 1.0f, 3.0f, 0.0f, 1.0f},
    {"squared middle of 0..4", es::Squared, 0.0f, 0.0f, 4.0f, 0.5f, 1.0f},
    {"squared clamps a negative start to 0", es::Squared, 0.0f, -4.0f, 9.0f, 0.5f, 2.25f},
    {"cubed through zero", es::Cubed, 0.0f, -8.0f, 8.0f, 0.5f, 0.0f},
    {"cubed third of 0..27", es::Cubed, 0.0f, 0.0f, 27.0f, 1.0f / 3.0f, 1.0f},
    {"cubed start", es::Cubed, 0.0f, -8.0f, 8.0f, 0.0f, -8.0f},
}};

TEST(EnvShape, ExactValues) {
    for (const Case& c : kExact)
        EXPECT_PRED2(same, shape_value(c.shape, c.curve, c.start, c.end, c.t), c.expected) << c.what;
}

TEST(EnvShape, WelchQuarterSine) {
    // Rising: start + sin(t·π/2)·(end − start); falling mirrors it from the end.
    EXPECT_PRED2(same, shape_value(es::Welch, 0.0f, 0.0f, 1.0f, 0.5f), std::sin(0.5f * 1.5707964f));
    EXPECT_PRED2(same, shape_value(es::Welch, 0.0f, 2.0f, 0.0f, 0.25f),
                 0.0f + std::sin(0.75f * 1.5707964f) * 2.0f);
    // The falling branch bulges towards the higher (start) level.
    EXPECT_GT(shape_value(es::Welch, 0.0f, 1.0f, 0.0f, 0.5f), 0.5f);
    EXPECT_GT(shape_value(es::Welch, 0.0f, 0.0f, 1.0f, 0.5f), 0.5f);
}

TEST(EnvShape, CurveFormulaAndOrder) {
    // (1 − 3^0.5) / (1 − 3) for curve ln 3 at the middle.
    const float c = std::log(3.0f);
    EXPECT_NEAR(shape_value(es::Curve, c, 0.0f, 1.0f, 0.5f), 0.3660254f, 2e-6f);
    // Single precision in the written order: ((end − start)·(1 − e^(tc))) / (1 − e^c), then + start.
    for (float curve : {-4.0f, -0.5f, 2.5f, 7.0f}) {
        for (float t : {0.1f, 0.37f, 0.9f}) {
            const float num = 1.0f - std::exp(t * curve);
            const float den = 1.0f - std::exp(curve);
            const float scaled = (5.0f - -3.0f) * num;
            const float expected = -3.0f + scaled / den;
            EXPECT_PRED2(same, shape_value(es::Curve, curve, -3.0f, 5.0f, t), expected) << curve << " " << t;
        }
    }
    // Positive curvature starts slowly, negative quickly.
    EXPECT_LT(shape_value(es::Curve, 4.0f, 0.0f, 1.0f, 0.5f), 0.5f);
    EXPECT_GT(shape_value(es::Curve, -4.0f, 0.0f, 1.0f, 0.5f), 0.5f);
}

// A precomputed denominator gives the same bits as computing it per point,
// for every shape (it is only read by Curve).
TEST(EnvShape, PrecomputedCurveDenominatorGivesTheSameBits) {
    const float curves[] = {-8.0f,  -4.0f, -0.5f, -0.001f, 0.0f,         0.0005f,
                            0.001f, 2.0f,  7.5f,  80.0f,   std::nanf("")};
    for (std::int32_t shape = 0; shape <= 9; ++shape) {
        for (float curve : curves) {
            const float den = es::curve_denominator(curve);
            for (float t = 0.0f; t < 1.0f; t += 0.0625f) {
                const float a = es::shape_value(shape, curve, 0.25f, -0.75f, t);
                const float b = es::shape_value(shape, curve, den, 0.25f, -0.75f, t);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b))
                    << "shape " << shape << " curve " << curve << " t " << t;
            }
        }
    }
}

// The batch form gives the scalar bits for every shape, at lengths that
// leave vector tails of every size, for curvatures on both sides of the
// straight-line threshold and for levels of all signs.
TEST(EnvShape, ShapeValuesMatchShapeValue) {
    std::mt19937 gen(7u);
    std::uniform_real_distribution<float> level(-3.0f, 3.0f);
    const float curves[] = {-8.0f, -4.0f, -0.5f, -0.0009f, 0.0f, 0.001f, 2.0f, 7.5f, std::nanf("")};
    const float levels[] = {0.0f, 1.0f, -1.0f, 1e-6f, 2.5f};
    for (std::int32_t shape = -1; shape <= 9; ++shape) {
        for (float curve : curves) {
            const float den = es::curve_denominator(curve);
            for (std::size_t n : {1u, 5u, 8u, 13u, 64u, 100u}) {
                std::vector<float> t(n);
                for (std::size_t k = 0; k < n; ++k) t[k] = static_cast<float>(k) / static_cast<float>(n);
                for (int pair = 0; pair < 4; ++pair) {
                    const float start = pair < 2 ? levels[(pair + shape + 5) % 5] : level(gen);
                    const float end = pair < 2 ? levels[(pair * 2 + 3) % 5] : level(gen);
                    std::vector<float> got(n, -99.0f);
                    es::shape_values(shape, curve, den, start, end, t.data(), got.data(), n);
                    for (std::size_t k = 0; k < n; ++k)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]),
                                  std::bit_cast<std::uint32_t>(
                                      es::shape_value(shape, curve, den, start, end, t[k])))
                            << "shape " << shape << " curve " << curve << " n " << n << " k " << k << " "
                            << start << " -> " << end;
                }
            }
        }
    }
}

TEST(EnvShape, SineWrittenOrder) {
    for (float t : {0.05f, 0.3f, 0.77f}) {
        const float rise = 1.0f - std::cos(t * 3.1415927f);
        const float expected = 2.0f + rise * (-6.0f - 2.0f) * 0.5f;
        EXPECT_PRED2(same, shape_value(es::Sine, 0.0f, 2.0f, -6.0f, t), expected) << t;
    }
}

TEST(EnvShape, ExponentialIsGeometric) {
    // Equal steps of t multiply the level by equal factors.
    const float a = shape_value(es::Exponential, 0.0f, 0.1f, 1000.0f, 0.25f);
    const float b = shape_value(es::Exponential, 0.0f, 0.1f, 1000.0f, 0.5f);
    const float c = shape_value(es::Exponential, 0.0f, 0.1f, 1000.0f, 0.75f);
    EXPECT_NEAR(a, 1.0f, 1e-5f);
    EXPECT_NEAR(b, 10.0f, 1e-4f);
    EXPECT_NEAR(c, 100.0f, 1e-3f);
}

TEST(EnvShape, UnknownCodesAreLinear) {
    for (std::int32_t code : {-1, 9, 10, 100, std::numeric_limits<std::int32_t>::min()}) {
        for (float t : {0.0f, 0.3f, 0.8f})
            EXPECT_PRED2(same, shape_value(code, 3.0f, -2.0f, 6.0f, t),
                         shape_value(es::Linear, 0.0f, -2.0f, 6.0f, t))
                << code;
    }
}

TEST(EnvShape, EveryShapeStartsAtItsStartLevelButStep) {
    for (std::int32_t shape = 1; shape <= 8; ++shape) {
        // Squared and cubed pass through a root and back, which may round.
        if (shape == es::Squared || shape == es::Cubed) {
            EXPECT_NEAR(shape_value(shape, 2.0f, 0.5f, 4.0f, 0.0f), 0.5f, 1e-7f) << shape;
        } else {
            EXPECT_PRED2(same, shape_value(shape, 2.0f, 0.5f, 4.0f, 0.0f), 0.5f) << shape;
        }
        // Close to the end of the segment every moving shape nears its target.
        if (shape != es::Hold) {
            EXPECT_NEAR(shape_value(shape, 2.0f, 0.5f, 4.0f, 0.9999f), 4.0f, 0.01f) << shape;
        }
    }
}

TEST(EnvShape, NonFiniteInputsDoNotTrap) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Exponential with a NaN level falls back to the straight line (NaN out).
    EXPECT_TRUE(std::isnan(shape_value(es::Exponential, 0.0f, nan, 1.0f, 0.5f)));
    // Squared treats a NaN level like a negative one (clamped to 0).
    EXPECT_PRED2(same, shape_value(es::Squared, 0.0f, nan, 4.0f, 0.5f), 1.0f);
    // Step and hold never look at the other level.
    EXPECT_PRED2(same, shape_value(es::Step, 0.0f, nan, 4.0f, 0.5f), 4.0f);
    EXPECT_PRED2(same, shape_value(es::Hold, 0.0f, 4.0f, nan, 0.5f), 4.0f);
}

}  // namespace

// ---- points by frame position -----------------------------------------------------

namespace {

constexpr es::Isa kPaths[] = {es::Isa::Portable, es::Isa::Avx2, es::Isa::Avx512};

// The fraction as the definition has it: the float quotient of the counts.
float divided(std::uint64_t p, std::uint64_t dur) {
    return static_cast<float>(p) / static_cast<float>(dur);
}

// Every position of every segment length up to 2048 frames, in runs of 64
// (the block size) and of odd lengths that leave vector tails.
TEST(EnvShapeRuns, FractionsEqualTheQuotientForShortSegments) {
    std::vector<float> t(64);
    for (es::Isa isa : kPaths) {
        for (std::uint64_t dur = 1; dur <= 2048; ++dur) {
            const std::size_t run = dur % 2 == 0 ? 64 : 13;
            for (std::uint64_t p = 0; p < dur; p += run) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(run, dur - p));
                es::fractions_isa(isa, p, dur, t.data(), n);
                for (std::size_t k = 0; k < n; ++k)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(t[k]),
                              std::bit_cast<std::uint32_t>(divided(p + k, dur)))
                        << "isa " << static_cast<int>(isa) << " p " << p + k << " dur " << dur;
            }
        }
    }
}

// Random positions and lengths below 2^24, weighted towards the top of the
// range (where the float quotient has the least room) and towards the last
// position of a segment; then lengths and positions at and past 2^24, where
// the runs divide.
TEST(EnvShapeRuns, FractionsAndStraightRunsEqualTheQuotientForLongSegments) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 24;
    std::mt19937_64 gen(99u);
    std::vector<float> t(64);
    // The straight run from 0 to 1 mapped by 0 + 1 · level draws the
    // fractions themselves, through its own (fused) form of them.
    const auto check = [&](std::uint64_t p, std::uint64_t dur, std::size_t n) {
        for (es::Isa isa : kPaths) {
            es::fractions_isa(isa, p, dur, t.data(), n);
            for (std::size_t k = 0; k < n; ++k)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(t[k]),
                          std::bit_cast<std::uint32_t>(divided(p + k, dur)))
                    << "isa " << static_cast<int>(isa) << " p " << p + k << " dur " << dur;
            es::linear_run_isa(isa, 0.0f, 1.0f, p, dur, 0.0f, 1.0f, t.data(), n);
            for (std::size_t k = 0; k < n; ++k)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(t[k]),
                          std::bit_cast<std::uint32_t>(divided(p + k, dur)))
                    << "linear run, isa " << static_cast<int>(isa) << " p " << p + k << " dur " << dur;
        }
    };
    for (int round = 0; round < 200000; ++round) {
        const int kind = round % 4;
        std::uint64_t dur = 0;
        if (kind == 0) dur = 1 + gen() % (kTop - 1);
        if (kind == 1) dur = kTop - 1 - gen() % 4096;
        if (kind == 2) dur = 2049 + gen() % 100000;
        if (kind == 3) dur = (std::uint64_t{1} << (gen() % 24)) + gen() % 7;
        dur = std::min(dur, kTop - 1);
        const std::size_t n = 1 + gen() % 64;
        std::uint64_t p = round % 3 == 0 ? dur - std::min<std::uint64_t>(dur, n) : gen() % dur;
        p = std::min(p, kTop - n);
        ASSERT_NO_FATAL_FAILURE(check(p, dur, n));
    }
    for (std::uint64_t dur : {kTop - 1, kTop, kTop + 1, kTop + 2, kTop * 3 + 5, std::uint64_t{1} << 40})
        for (std::uint64_t p : {std::uint64_t{0}, kTop - 70, kTop - 1, kTop + 3, dur - 64})
            ASSERT_NO_FATAL_FAILURE(check(p, dur, 64));
}

// The straight-line run against its definition point by point: t from the
// float quotient, the linear shape, then bias + scale · level; its result is
// the unmapped level of its last point.
TEST(EnvShapeRuns, LinearRunIsTheMappedLinearShape) {
    constexpr std::uint64_t kTop = std::uint64_t{1} << 24;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 gen(5u);
    std::uniform_real_distribution<float> level(-3.0f, 3.0f);
    struct Seg {
        std::uint64_t p, dur;
    };
    const Seg segs[] = {{0, 1},
                        {0, 2},
                        {3, 9360},
                        {9000, 9360},
                        {0, 240},
                        {100, 103},
                        {kTop - 65, kTop - 1},
                        {kTop - 64, kTop + 7},
                        {kTop + 9, kTop * 2}};
    const float extremes[] = {0.0f, 1.0f, -1.0f, 1e-30f, 3e38f, nan, inf, -inf};
    std::vector<float> out(70);
    for (es::Isa isa : kPaths) {
        for (const Seg& seg : segs) {
            for (std::size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 64u, 70u}) {
                for (int pair = 0; pair < 12; ++pair) {
                    const float start = pair < 8 ? extremes[pair] : level(gen);
                    const float end = pair < 4 ? extremes[7 - pair] : level(gen);
                    const float bias = pair % 3 == 0 ? 0.0f : level(gen);
                    const float scale = pair % 5 == 0 ? 0.03f : level(gen);
                    std::fill(out.begin(), out.end(), -99.0f);
                    const float last =
                        es::linear_run_isa(isa, start, end, seg.p, seg.dur, bias, scale, out.data(), n);
                    for (std::size_t k = 0; k < n; ++k) {
                        const float v =
                            shape_value(es::Linear, 0.0f, start, end, divided(seg.p + k, seg.dur));
                        ASSERT_PRED2(same, out[k], bias + scale * v)
                            << "isa " << static_cast<int>(isa) << " p " << seg.p + k << " dur " << seg.dur
                            << " n " << n << " " << start << " -> " << end;
                    }
                    ASSERT_PRED2(same, last,
                                 shape_value(es::Linear, 0.0f, start, end, divided(seg.p + n - 1, seg.dur)));
                    for (std::size_t k = n; k < out.size(); ++k)
                        ASSERT_EQ(out[k], -99.0f) << "wrote past the run";
                }
            }
        }
    }
}

}  // namespace

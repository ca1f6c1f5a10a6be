// The fast float sine must give, for every angle, exactly the float that
// rounding the library's double sine gives.
#include "core/sine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/denormals.hpp"

namespace {

using tarnweave::sine::Isa;
using tarnweave::sine::sin_f32;
using tarnweave::sine::sin_f32_isa;

std::uint32_t bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

float reference(double x) {
    return static_cast<float>(std::sin(x));
}

// Bit for bit, NaN sign and payload included.
bool same(float a, float b) {
    return bits(a) == bits(b);
}

// Compares the single form and the block form on every vector path the
// processor has with the reference, bit for bit;
// reports the first few mismatches. Blocks are cut at odd lengths so that
// the tails of the vector loops are covered too.
void expect_same(const std::vector<double>& xs) {
    std::vector<float> want(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) want[i] = reference(xs[i]);
    int reported = 0;
    for (std::size_t i = 0; i < xs.size() && reported < 5; ++i) {
        const float one = sin_f32(xs[i]);
        if (!same(want[i], one)) {
            ADD_FAILURE() << "single: x = " << xs[i] << " want " << want[i] << " got " << one;
            ++reported;
        }
    }
    for (const Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        std::vector<float> block(xs.size());
        for (std::size_t at = 0, len = 1; at < xs.size(); at += len, len = len % 67 + 1)
            sin_f32_isa(isa, xs.data() + at, block.data() + at, std::min(len, xs.size() - at));
        for (std::size_t i = 0; i < xs.size() && reported < 5; ++i) {
            if (!same(want[i], block[i])) {
                ADD_FAILURE() << "path " << static_cast<int>(isa) << ": x = " << xs[i] << " want " << want[i]
                              << " got " << block[i];
                ++reported;
            }
        }
    }
}

TEST(FastSine, SpecialAngles) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    expect_same({0.0,
                 -0.0,
                 1e-300,
                 -1e-300,
                 5e-324,
                 1e-8,
                 -1e-8,
                 1.0,
                 -1.0,
                 3.141592653589793,
                 6.283185307179586,
                 1.5707963267948966,
                 -1.5707963267948966,
                 4.71238898038469,
                 99999.9,
                 -99999.9,
                 1e5,
                 -1e5,
                 1e6,
                 1e300,
                 -1e300,
                 inf,
                 -inf,
                 nan,
                 -nan,
                 std::bit_cast<double>(std::uint64_t{0x7FF8000000012345}),
                 1e-45,
                 0.7853981633974483,
                 2.356194490192345,
                 1e-20});
}

TEST(FastSine, RandomAnglesInEveryRange) {
    std::mt19937_64 gen(12345);
    for (const double span : {6.283185307179586 * 1.01, 50.0, 1e3, 1e5, 2e5}) {
        std::uniform_real_distribution<double> dist(-span, span);
        std::vector<double> xs(400000);
        for (double& x : xs) x = dist(gen);
        SCOPED_TRACE(span);
        expect_same(xs);
    }
}

// Near every multiple of pi/4 up to a few hundred cycles, where the
// reduction and the quadrant choice meet, and where the sine is tiny.
TEST(FastSine, AnglesNearQuadrantEdges) {
    std::vector<double> xs;
    for (int k = -2000; k <= 2000; ++k) {
        const double edge = k * 0.7853981633974483;
        double x = edge;
        for (int step = 0; step < 40; ++step) {
            xs.push_back(x);
            x = std::nextafter(x, std::numeric_limits<double>::infinity());
        }
        for (double d : {1e-12, 1e-9, 1e-6, 1e-3}) {
            xs.push_back(edge + d);
            xs.push_back(edge - d);
        }
    }
    expect_same(xs);
}

// The phases an oscillator actually walks through: running sums of a
// per-frame increment, wrapped once at 2 pi.
TEST(FastSine, OscillatorPhaseWalks) {
    for (const double freq : {1.0, 27.5, 440.0, 1234.567, 12000.0, 23999.0, -440.0}) {
        std::vector<double> xs;
        double phase = 0.0;
        const double inc = freq * 6.283185307179586 / 48000.0;
        for (int i = 0; i < 96000; ++i) {
            xs.push_back(phase);
            phase += inc;
            if (phase >= 6.283185307179586) phase -= 6.283185307179586;
        }
        SCOPED_TRACE(freq);
        expect_same(xs);
    }
}

// Doubles next to k*pi for every k of the fast range: there the result is
// tiny and the reduction's error, growing with k, is largest against it.
TEST(FastSine, AnglesNextToEveryMultipleOfPi) {
    std::vector<double> xs;
    for (long k = 1; k <= 31831; ++k) {
        const auto nearest =
            static_cast<double>(static_cast<long double>(k) * 3.14159265358979323846264338327950288L);
        for (const double sign : {1.0, -1.0}) {
            const std::int64_t at = std::bit_cast<std::int64_t>(sign * nearest);
            for (int j = -8; j <= 8; ++j) xs.push_back(std::bit_cast<double>(at + j));
        }
    }
    expect_same(xs);
}

// Angles whose sine lies near the halfway point between two floats, walked
// across the band where the fast paths hand the lane to the library and out
// past its edges (sure on one side, unsure on the other).
TEST(FastSine, SinesNearFloatHalfwayPoints) {
    std::mt19937_64 gen(7);
    std::uniform_int_distribution<std::uint32_t> float_bits(std::bit_cast<std::uint32_t>(0x1p-20f),
                                                            std::bit_cast<std::uint32_t>(0.999f));
    std::vector<double> xs;
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t b = float_bits(gen);
        const double halfway = (static_cast<double>(std::bit_cast<float>(b)) +
                                static_cast<double>(std::bit_cast<float>(b + 1))) /
                               2;
        const double x0 = std::asin(halfway);
        for (const double x : {x0, -x0, 3.141592653589793 - x0, x0 + 6.283185307179586}) {
            const std::int64_t at = std::bit_cast<std::int64_t>(x);
            for (int j = -6000; j <= 6000; j += 97) xs.push_back(std::bit_cast<double>(at + j));
        }
    }
    expect_same(xs);
}

// Every block length from 0 to 130 at odd offsets, plain and with one lane
// at the start, middle or end that the fast paths cannot prove or that takes
// a special road (beyond the fast range, infinite, NaN, next to pi, zero,
// tiny); the floats around the block stay untouched.
TEST(FastSine, EveryLengthAndOffset) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> specials = {2e5, -inf, nan, 3.141592653589793, 0.0, -0.0, 1e-300, 0x1p-600};
    constexpr float kGuard = -1234.5f;
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
    std::vector<double> base(140);
    for (double& x : base) x = phase(gen);
    int reported = 0;
    for (const Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
        for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            for (std::size_t n = 0; n <= 130; ++n) {
                for (std::size_t s = 0; s <= specials.size(); ++s) {
                    for (const std::size_t where : {std::size_t{0}, n / 2, n - 1}) {
                        if (s < specials.size() && where >= n) continue;
                        std::vector<double> xs(base.begin(),
                                               base.begin() + static_cast<std::ptrdiff_t>(offset + n));
                        if (s < specials.size()) xs[offset + where] = specials[s];
                        std::vector<float> out(offset + n + 8, kGuard);
                        sin_f32_isa(isa, xs.data() + offset, out.data() + offset, n);
                        for (std::size_t i = 0; i < out.size() && reported < 5; ++i) {
                            const bool inside = i >= offset && i < offset + n;
                            const float want = inside ? reference(xs[i]) : kGuard;
                            if (!same(want, out[i])) {
                                ADD_FAILURE()
                                    << "path " << static_cast<int>(isa) << " n " << n << " offset " << offset
                                    << " index " << i << ": want " << want << " got " << out[i];
                                ++reported;
                            }
                        }
                    }
                }
            }
        }
    }
}

// The audio threads run with flush-to-zero and denormals-are-zero on; the
// reference is taken in the same mode.
TEST(FastSine, SameUnderFlushToZero) {
    tarnweave::FlushDenormals ftz;
    std::mt19937_64 gen(99);
    std::uniform_real_distribution<double> dist(-7.0, 7.0);
    std::vector<double> xs = {0.0,    -0.0,    1e-300,  1e-40, -1e-40, 1e-30, 3.141592653589793,
                              5e-324, -4e-320, 0x1p-600};
    for (int i = 0; i < 200000; ++i) xs.push_back(dist(gen));
    expect_same(xs);
}

}  // namespace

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
#include "core/sine_kernel.hpp"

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

// The tile form the oscillators use: angles laid out as `rows` frames of
// `lanes` lanes (the rest of the tile holds 1.0), each tile checked for
// range unless every angle of it is finite and in the fast range.
template <bool Near>
__attribute__((target("avx512f,avx512vl,avx512dq"))) void run_tile(const double* x, std::size_t rows,
                                                                   std::size_t lanes, float* const* out) {
    __m512d r[8];
    for (std::size_t j = 0; j < 8; ++j) {
        alignas(64) double row[8];
        for (std::size_t l = 0; l < 8; ++l) row[l] = j < rows && l < lanes ? x[l * rows + j] : 1.0;
        r[j] = _mm512_load_pd(row);
    }
    tarnweave::sine::kernel::sine_tile<Near>(r, rows, out, 0, lanes);
}

// xs through tiles of every shape from 1 x 1 to 8 x 8, in turn; out[i] is
// the float of xs[i].
std::vector<float> tile_sines(const std::vector<double>& xs) {
    std::vector<float> out(xs.size());
    std::size_t at = 0;
    for (std::size_t shape = 0; at < xs.size(); ++shape) {
        const std::size_t rows = shape % 8 + 1;
        const std::size_t lanes = (shape / 8) % 8 + 1;
        const std::size_t count = std::min(rows * lanes, xs.size() - at);
        const std::size_t used_rows = std::min(rows, count);
        const std::size_t used_lanes = (count + used_rows - 1) / used_rows;
        // A short last tile: pad its last lane with 1.0.
        std::vector<double> x(used_rows * used_lanes, 1.0);
        std::copy(xs.begin() + static_cast<std::ptrdiff_t>(at),
                  xs.begin() + static_cast<std::ptrdiff_t>(at + count), x.begin());
        std::vector<std::vector<float>> lane_out(used_lanes, std::vector<float>(used_rows));
        float* ptrs[8] = {};
        for (std::size_t l = 0; l < used_lanes; ++l) ptrs[l] = lane_out[l].data();
        const bool near = std::all_of(x.begin(), x.end(), [](double v) {
            return std::fabs(v) < tarnweave::sine::kernel::kFastLimit;  // false for NaN
        });
        if (near)
            run_tile<true>(x.data(), used_rows, used_lanes, ptrs);
        else
            run_tile<false>(x.data(), used_rows, used_lanes, ptrs);
        for (std::size_t i = 0; i < count; ++i) out[at + i] = lane_out[i / used_rows][i % used_rows];
        at += count;
    }
    return out;
}

// Compares the single form, the block form on every vector path the
// processor has and the tile form with the reference, bit for bit;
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
    if (tarnweave::sine::best_isa() != Isa::Avx512) return;
    const std::vector<float> tiled = tile_sines(xs);
    for (std::size_t i = 0; i < xs.size() && reported < 5; ++i) {
        if (!same(want[i], tiled[i])) {
            ADD_FAILURE() << "tile: x = " << xs[i] << " want " << want[i] << " got " << tiled[i];
            ++reported;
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

// Sines around 2^-24 and 2^-23 next to small multiples of pi, where the near
// tiles' test of their smallest float decides between the fast floats and a
// second look at the tile: tiny r on one side, floats the proof covers on the
// other, several of them sharing a tile.
TEST(FastSine, SinesAroundTheTinyThreshold) {
    std::vector<double> xs;
    for (int k = -40; k <= 40; ++k) {
        const double edge = k * 3.141592653589793;
        for (const double d : {0x1p-25, 0x1p-24, 0x1.8p-24, 0x1p-23, 0x1.04p-23, 0x1p-22}) {
            for (const double sign : {1.0, -1.0}) {
                const std::int64_t at = std::bit_cast<std::int64_t>(edge + sign * d);
                for (int j = -3; j <= 3; ++j) xs.push_back(std::bit_cast<double>(at + j));
            }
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

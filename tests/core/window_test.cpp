/*
 * Checks the values that Window::fill writes and the mapping from numbers to kinds. The value
 * tests mostly go through filled() and compare short windows with worked numbers, exact floats or
 * a double-precision formula. Hann, sine, hamming and blackman divide the index by n, so they peak
 * at n / 2 and stop one step short of closing; welch is measured from the centre (n - 1) / 2 and
 * is symmetric. In from_i32 and from_f32 the numbers -1 to 4 select the six kinds and other input
 * falls back to hann.
 */
#include "core/window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace tarnweave::window {
namespace {

using Kind = Window::Kind;

std::vector<float> filled(Kind kind, std::size_t n) {
    // The filler lies far outside the range of the windows, so an element that fill skipped shows
    // up as a wrong value.
    std::vector<float> v(n, -99.0f);
    Window::fill(Window(kind), v);
    return v;
}

TEST(Window, LengthFourValues) {
    struct Case {
        Kind kind;
        float want[4];
    };
    // Worked at index 1 of 4: hann is 0.5 - 0.5 * cos(pi / 2) = 0.5, and welch, with centre 1.5,
    // is 1 - (0.5 / 1.5)^2 = 0.8889.
    const Case cases[] = {
        {Kind::rectangular, {1.0f, 1.0f, 1.0f, 1.0f}},
        {Kind::hann, {0.0f, 0.5f, 1.0f, 0.5f}},
        {Kind::sine, {0.0f, 0.70710677f, 1.0f, 0.70710677f}},
        {Kind::welch, {0.0f, 0.8888889f, 0.8888889f, 0.0f}},
        {Kind::hamming, {0.08f, 0.54f, 1.0f, 0.54f}},
    };
    for (const Case& c : cases) {
        const std::vector<float> w = filled(c.kind, 4);
        for (std::size_t i = 0; i < 4; ++i) {
            // The comparison allows four ulps, which lets hamming's first value pass against 0.08
            // although it is not the nearest float.
            EXPECT_FLOAT_EQ(w[i], c.want[i]) << "kind " << static_cast<int>(c.kind) << " index " << i;
        }
    }
}

TEST(Window, BlackmanStartsJustBelowZero) {
    // (1 * -0.5 + 0.42) + 1 * 0.08 in float does not cancel to 0.
    const std::vector<float> w = filled(Kind::blackman, 4);
    // cos(0) is exactly 1, so the first value shows the float constants and
    // the order of the additions bit for bit: -2^-26.
    EXPECT_EQ(w[0], -1.4901161e-08f);
    // At a quarter of the period the cosines are 0 and -1, giving 0.42 - 0.08 = 0.34; at the
    // middle they are -1 and 1, giving 0.42 + 0.5 + 0.08 = 1.
    EXPECT_FLOAT_EQ(w[1], 0.34f);
    EXPECT_FLOAT_EQ(w[2], 1.0f);
    EXPECT_FLOAT_EQ(w[3], 0.34f);
}

TEST(Window, HammingStartsAtItsFloatConstants) {
    // 1 * -0.46 + 0.54 in float, two ulps above the float nearest 0.08.
    EXPECT_EQ(filled(Kind::hamming, 4)[0], 0.080000013f);
}

TEST(Window, WelchIsSymmetricAndZeroAtBothEnds) {
    EXPECT_EQ(filled(Kind::welch, 5), (std::vector<float>{0.0f, 0.75f, 1.0f, 0.75f, 0.0f}));
    for (std::size_t n : {2u, 3u, 256u, 1024u, 4096u}) {
        const std::vector<float> w = filled(Kind::welch, n);
        EXPECT_EQ(w.front(), 0.0f) << n;
        EXPECT_EQ(w.back(), 0.0f) << n;
        // Exact equality is wanted: mirrored points lie equally far from the centre, and squaring
        // drops the sign.
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(w[i], w[n - 1 - i]) << "N = " << n << " index " << i;
    }
}

TEST(Window, PeriodicWindowsPeakAtTheMiddleAndDoNotRepeatTheirStart) {
    // The sizes are even, so n / 2 is a real sample at the exact middle.
    for (std::size_t n : {256u, 512u, 1024u, 2048u, 4096u}) {
        for (Kind kind : {Kind::hann, Kind::sine, Kind::hamming, Kind::blackman}) {
            const std::vector<float> w = filled(kind, n);
            EXPECT_FLOAT_EQ(w[n / 2], 1.0f) << "N = " << n << " kind " << static_cast<int>(kind);
            // Dividing by n - 1 instead of n would bring the last sample back to the start of the
            // cycle.
            EXPECT_NE(w[n - 1], w[0]) << "N = " << n << " kind " << static_cast<int>(kind);
        }
    }
}

// Every value against the textbook formula in double precision; the float
// constants and argument rounding keep the two within a few 1e-7.
TEST(Window, ValuesFollowTheirFormulaAtEverySize) {
    struct Case {
        Kind kind;
        double (*formula)(double i, double n);
    };
    const Case cases[] = {
        {Kind::rectangular, [](double, double) { return 1.0; }},
        {Kind::hann, [](double i, double n) { return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n); }},
        {Kind::sine, [](double i, double n) { return std::sin(std::numbers::pi * i / n); }},
        {Kind::welch,
         [](double i, double n) {
             // Centre and half-width are the same number; it is zero for n = 1, so that length is
             // tested separately.
             const double h = (n - 1.0) / 2.0;
             return 1.0 - ((i - h) / h) * ((i - h) / h);
         }},
        {Kind::hamming,
         [](double i, double n) { return 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / n); }},
        {Kind::blackman,
         [](double i, double n) {
             return 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n) +
                    0.08 * std::cos(4.0 * std::numbers::pi * i / n);
         }},
    };
    // 7 and 1000 are not powers of two, so i / n has to be rounded there.
    for (std::size_t n : {7u, 64u, 256u, 1000u, 4096u}) {
        for (const Case& c : cases) {
            const std::vector<float> w = filled(c.kind, n);
            for (std::size_t i = 0; i < n; ++i) {
                // The tolerance is absolute, so values close to zero, such as blackman's slightly
                // negative start, need no special case.
                ASSERT_NEAR(w[i], c.formula(static_cast<double>(i), static_cast<double>(n)), 3e-6)
                    << "N = " << n << " kind " << static_cast<int>(c.kind) << " index " << i;
            }
        }
    }
}

TEST(Window, EmptySpanIsLeftAlone) {
    std::vector<float> none;
    // Runs through all six kinds, since each has to accept an empty span.
    for (int k = -1; k <= 4; ++k) Window::fill(Window::from_i32(k), none);
    EXPECT_TRUE(none.empty());
}

TEST(Window, OnePointWindows) {
    EXPECT_EQ(filled(Kind::rectangular, 1)[0], 1.0f);
    // The only index is 0, where the formula gives 0.5 - 0.5 * cos(0) = 0.
    EXPECT_EQ(filled(Kind::hann, 1)[0], 0.0f);
    EXPECT_EQ(filled(Kind::welch, 1)[0], 1.0f);  // 0/0 in the formula; never NaN
}

TEST(Window, NumbersOutsideTheKindsBecomeHann) {
    struct Case {
        std::int32_t number;
        Kind want;
    };
    // -2 and 5 are the first numbers past either end, and the two INT32 limits are what saturated
    // floats turn into.
    const Case cases[] = {
        {-1, Kind::rectangular}, {0, Kind::hann},         {1, Kind::sine},         {2, Kind::welch},
        {3, Kind::hamming},      {4, Kind::blackman},     {5, Kind::hann},         {7, Kind::hann},
        {-2, Kind::hann},        {INT32_MIN, Kind::hann}, {INT32_MAX, Kind::hann},
    };
    for (const Case& c : cases) EXPECT_EQ(Window::from_i32(c.number).kind(), c.want) << c.number;
    EXPECT_EQ(Window().kind(), Kind::hann);
    EXPECT_EQ(Window::from_i32(3).number(), 3);
}

TEST(Window, FloatKindsTruncateTowardZeroAndSaturate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        Kind want;
    };
    // Truncation takes -1.9 to -1 and -0.9 to 0, where rounding down would give -2 and -1 and so
    // other kinds. 1e10 and -3e9 do not fit in 32 bits; they saturate to numbers that name no kind
    // and end as hann, as do NaN and the infinities.
    const Case cases[] = {
        {-1.0f, Kind::rectangular}, {-1.9f, Kind::rectangular}, {-0.9f, Kind::hann}, {2.99f, Kind::welch},
        {4.5f, Kind::blackman},     {5.0f, Kind::hann},         {7.0f, Kind::hann},  {nan, Kind::hann},
        {1e10f, Kind::hann},        {-3e9f, Kind::hann},        {inf, Kind::hann},   {-inf, Kind::hann},
    };
    for (const Case& c : cases) EXPECT_EQ(Window::from_f32(c.value).kind(), c.want) << c.value;
}

}  // namespace
}  // namespace tarnweave::window

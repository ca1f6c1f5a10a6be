/*
 * Compares the real FFT with slow reference transforms in double and with signals whose spectrum
 * is known in advance. Random or hand-built blocks go through rfft_into and irfft_into, and the
 * result is held either to a bound that grows with the size or to exact equality where the sums
 * are exact. Both directions share one packed layout of N floats: index 0 holds DC, index 1
 * Nyquist, and 2k and 2k+1 the real and imaginary parts of bin k. The forward transform is
 * unscaled and the inverse divides by N, so the two in sequence return the block.
 */
#include "core/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "tests/support/alloc_counter.hpp"

namespace tarnweave::fft {
namespace {

constexpr std::size_t kSizes[] = {256, 512, 1024, 2048, 4096};

// A fixed seed repeats the same block within a build. The standard does not pin down how the
// distribution maps generator output to floats, so no expected value may be written out as a
// literal.
std::vector<float> random_block(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// The packed forward transform by the O(N^2) definition, in double.
std::vector<double> direct_rfft(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<double> out(n, 0.0);
    // Real input makes the bins above n/2 conjugates of those below, so they are left out. For n =
    // 256 that leaves 129 bins or 258 numbers, and the two imaginary parts that are zero in theory
    // are dropped to fit 256 slots.
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // Reduce k*j mod n before scaling so the angle stays exact.
            const double a =
                -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            re += x[j] * std::cos(a);
            im += x[j] * std::sin(a);
        }
        if (k == 0) {
            out[0] = re;
        } else if (k == n / 2) {
            // Nyquist is real, so it takes the slot where the imaginary part of DC would have
            // stood.
            out[1] = re;
        } else {
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
    }
    return out;
}

// The inverse by its definition over the conjugate-symmetric extension, in double.
std::vector<double> direct_irfft(const std::vector<float>& X) {
    const std::size_t n = X.size();
    std::vector<double> out(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        // DC adds the same amount to each sample, while Nyquist turns by half a circle per sample
        // and so adds X[1] at even j and subtracts it at odd j.
        double acc = X[0] + ((j % 2 == 0) ? X[1] : -static_cast<double>(X[1]));
        // DC and Nyquist have no mirrored partner, so they are counted once above and kept out of
        // this loop, which doubles what it adds.
        for (std::size_t k = 1; k < n / 2; ++k) {
            const double a =
                2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            // X[k] e^(ia) + conj(X[k]) e^(-ia) = 2 (re cos a - im sin a)
            acc += 2.0 * (X[2 * k] * std::cos(a) - X[2 * k + 1] * std::sin(a));
        }
        out[j] = acc / static_cast<double>(n);
    }
    return out;
}

// Walks the length of got, so want must be at least as long. Both use the same index order, packed
// for spectra and plain for samples.
double max_abs_diff(const std::vector<float>& got, const std::vector<double>& want) {
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    return worst;
}

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// Float rounding in an FFT grows at worst like eps * log2(N) relative to the
// largest output; a correct transform stays well inside that (about an
// eighth of it), while a wrong twiddle or a misplaced bin is off by the order
// of the output itself.
double tolerance(std::size_t n, double scale) {
    // The constant is the float epsilon, 2^-23. For n = 1024 and scale 1 the bound is 10 *
    // 1.19e-7, about 1.2e-6.
    return 1.1920929e-7 * std::log2(static_cast<double>(n)) * scale;
}

TEST(FftSupports, AcceptsExactlyThePowersOfTwoFrom256To4096) {
    for (std::size_t n : kSizes) EXPECT_TRUE(supports(n)) << n;
    // The refused sizes include powers of two just outside the range, neighbours of both ends, 768
    // as a multiple of 256 that is no power of two, and the largest size_t.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{128}, std::size_t{255},
                          std::size_t{257}, std::size_t{768}, std::size_t{1000}, std::size_t{4095},
                          std::size_t{8192}, ~std::size_t{0}}) {
        EXPECT_FALSE(supports(n)) << n;
    }
}

TEST(FftChecks, RefusedArgumentsLeaveTheOutputUntouched) {
    struct Case {
        std::size_t in;
        std::size_t out;
    };
    // The first two pairs have supported sizes that differ from each other; the rest agree but are
    // not supported. With {0, 0} there is no output to inspect, so only the return values count.
    const Case cases[] = {{1024, 512}, {512, 1024}, {128, 128}, {1000, 1000}, {8192, 8192}, {0, 0}};
    for (const Case& c : cases) {
        std::vector<float> in(c.in, 0.25f);
        std::vector<float> out(c.out, 7.0f);
        EXPECT_FALSE(rfft_into(in, out)) << c.in << " -> " << c.out;
        EXPECT_FALSE(irfft_into(in, out)) << c.in << " -> " << c.out;
        for (float v : out) ASSERT_EQ(v, 7.0f);
    }
}

TEST(Fft, ForwardMatchesTheDirectTransformForEverySize) {
    for (std::size_t n : kSizes) {
        const std::vector<float> x = random_block(n, static_cast<unsigned>(n));
        const std::vector<float> copy = x;
        std::vector<float> got(n);
        ASSERT_TRUE(rfft_into(x, got));
        EXPECT_EQ(x, copy) << "input modified";
        const std::vector<double> want = direct_rfft(x);
        // The bound scales with the largest wanted value because rounding error follows the size
        // of the whole spectrum, not that of a single small bin.
        EXPECT_LE(max_abs_diff(got, want), tolerance(n, max_abs(want))) << "N = " << n;
    }
}

TEST(Fft, InverseMatchesTheDirectTransformForEverySize) {
    for (std::size_t n : kSizes) {
        // A spectrum with every packed value set, DC and Nyquist included.
        const std::vector<float> X = random_block(n, static_cast<unsigned>(n) + 1);
        std::vector<float> got(n);
        ASSERT_TRUE(irfft_into(X, got));
        const std::vector<double> want = direct_irfft(X);
        EXPECT_LE(max_abs_diff(got, want), tolerance(n, max_abs(want))) << "N = " << n;
    }
}

TEST(Fft, RoundTripReturnsTheBlock) {
    for (std::size_t n : kSizes) {
        const std::vector<float> x = random_block(n, 99u + static_cast<unsigned>(n));
        std::vector<float> spectrum(n);
        std::vector<float> back(n);
        ASSERT_TRUE(rfft_into(x, spectrum));
        ASSERT_TRUE(irfft_into(spectrum, back));
        double worst = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            worst = std::max(worst, static_cast<double>(std::abs(back[i] - x[i])));
        // Each of the two passes may use up one tolerance. The scale is 1 because the samples lie
        // between -1 and 1.
        EXPECT_LE(worst, 2.0 * tolerance(n, 1.0)) << "N = " << n;
    }
}

TEST(Fft, UnitImpulseHasAFlatSpectrum) {
    for (std::size_t n : kSizes) {
        std::vector<float> x(n, 0.0f);
        x[0] = 1.0f;
        // The fill value differs from both expected values, so a slot the transform failed to
        // write would show.
        std::vector<float> X(n, -5.0f);
        ASSERT_TRUE(rfft_into(x, X));
        EXPECT_EQ(X[0], 1.0f);
        EXPECT_EQ(X[1], 1.0f);
        // An impulse at sample 0 meets only the factor e^0 = 1, and the other terms are zero.
        // Nothing is rounded, which is why exact comparison works here.
        for (std::size_t k = 1; k < n / 2; ++k) {
            ASSERT_EQ(X[2 * k], 1.0f) << "N = " << n << " bin " << k;
            ASSERT_EQ(X[2 * k + 1], 0.0f) << "N = " << n << " bin " << k;
        }
    }
}

TEST(Fft, ConstantGoesToDcAndAlternatingToNyquist) {
    for (std::size_t n : kSizes) {
        const float nf = static_cast<float>(n);
        std::vector<float> constant(n, 0.75f);
        std::vector<float> alternating(n);
        for (std::size_t i = 0; i < n; ++i) alternating[i] = (i % 2 == 0) ? 1.0f : -1.0f;
        std::vector<float> X(n);

        ASSERT_TRUE(rfft_into(constant, X));
        // Partial sums of 0.75 up to 0.75 * 4096 = 3072 are exact in float, so DC must match to
        // the bit and the other slots must cancel to zero.
        EXPECT_EQ(X[0], 0.75f * nf);
        for (std::size_t i = 1; i < n; ++i) ASSERT_EQ(X[i], 0.0f) << "N = " << n << " index " << i;

        // X still holds the previous spectrum, so the large DC value left in slot 0 has to be
        // overwritten.
        ASSERT_TRUE(rfft_into(alternating, X));
        EXPECT_EQ(X[0], 0.0f);
        EXPECT_EQ(X[1], nf);
        for (std::size_t i = 2; i < n; ++i) ASSERT_EQ(X[i], 0.0f) << "N = " << n << " index " << i;
    }
}

TEST(Fft, CosineAndSineLandOnTheirBin) {
    for (std::size_t n : kSizes) {
        // A real cosine shares its energy between bin k and its mirror, giving N/2 in the packed
        // bin. A sine gives -N/2 in the imaginary part: for N = 1024 and k = 3, index 6 holds 512
        // and index 7 holds -512.
        const double half = static_cast<double>(n) / 2.0;
        // Takes bins near DC, around the quarter point and next to Nyquist. For n = 256 they are
        // 1, 3, 63, 64, 65 and 127.
        for (std::size_t k : {std::size_t{1}, std::size_t{3}, n / 4 - 1, n / 4, n / 4 + 1, n / 2 - 1}) {
            std::vector<float> c(n);
            std::vector<float> s(n);
            for (std::size_t j = 0; j < n; ++j) {
                const double a =
                    2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
                c[j] = static_cast<float>(std::cos(a));
                s[j] = static_cast<float>(std::sin(a));
            }
            std::vector<float> C(n);
            std::vector<float> S(n);
            ASSERT_TRUE(rfft_into(c, C));
            ASSERT_TRUE(rfft_into(s, S));
            const double tol = tolerance(n, half);
            for (std::size_t i = 0; i < n; ++i) {
                const double want_c = (i == 2 * k) ? half : 0.0;
                const double want_s = (i == 2 * k + 1) ? -half : 0.0;
                ASSERT_NEAR(C[i], want_c, tol) << "cos, N = " << n << " k = " << k << " index " << i;
                ASSERT_NEAR(S[i], want_s, tol) << "sin, N = " << n << " k = " << k << " index " << i;
            }
        }
    }
}

TEST(Fft, InverseOfDcAndNyquistAlone) {
    for (std::size_t n : kSizes) {
        const float nf = static_cast<float>(n);
        std::vector<float> X(n, 0.0f);
        std::vector<float> x(n);
        // The inverse divides by N, so a DC value of N comes out as exactly 1 in each sample.
        X[0] = nf;
        ASSERT_TRUE(irfft_into(X, x));
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(x[i], 1.0f) << "N = " << n << " index " << i;

        // DC is cleared first, otherwise the samples would alternate between 2 and 0.
        X[0] = 0.0f;
        X[1] = nf;
        ASSERT_TRUE(irfft_into(X, x));
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(x[i], (i % 2 == 0) ? 1.0f : -1.0f) << "N = " << n << " index " << i;
        }
    }
}

TEST(Fft, InverseOfOneBinIsItsCosineAndSine) {
    // Bin k of value (a, b) alone stands for (2/N)(a cos - b sin) in time.
    const std::size_t n = 1024;
    const std::size_t k = 37;
    std::vector<float> X(n, 0.0f);
    // 2/1024 * 256 gives a cosine of amplitude 0.5, and -(2/1024) * -512 a sine of amplitude +1,
    // the two factors in the check below.
    X[2 * k] = 256.0f;
    X[2 * k + 1] = -512.0f;
    std::vector<float> x(n);
    ASSERT_TRUE(irfft_into(X, x));
    for (std::size_t j = 0; j < n; ++j) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
        ASSERT_NEAR(x[j], 0.5 * std::cos(a) + 1.0 * std::sin(a), 1e-6) << j;
    }
}

TEST(Fft, InPlaceGivesTheSameResult) {
    for (std::size_t n : kSizes) {
        const std::vector<float> x = random_block(n, 7u);
        std::vector<float> apart(n);
        ASSERT_TRUE(rfft_into(x, apart));
        std::vector<float> inplace = x;
        ASSERT_TRUE(rfft_into(inplace, inplace));
        EXPECT_EQ(inplace, apart) << "forward, N = " << n;

        std::vector<float> back(n);
        ASSERT_TRUE(irfft_into(apart, back));
        // This overwrites the spectrum, so the separate inverse into back has to run before it.
        ASSERT_TRUE(irfft_into(apart, apart));
        EXPECT_EQ(apart, back) << "inverse, N = " << n;
    }
}

TEST(Fft, TransformsAllocateNothing) {
    // Runs before the counters are read, so whatever it or the two vectors allocate stays out of
    // the comparison.
    prepare();
    std::vector<float> x = random_block(4096, 3u);
    std::vector<float> X(4096);
    const long allocs = tw_test::g_allocs.load();
    const long locks = tw_test::g_locks.load();
    {
        tw_test::WatchThisThread watch;
        for (std::size_t n : kSizes) {
            // Spans over the front of the two largest buffers serve each size without a new vector
            // inside the watched block.
            std::span<float> in(x.data(), n);
            std::span<float> out(X.data(), n);
            ASSERT_TRUE(rfft_into(in, out));
            ASSERT_TRUE(irfft_into(out, in));
        }
    }
    EXPECT_EQ(tw_test::g_allocs.load(), allocs);
    EXPECT_EQ(tw_test::g_locks.load(), locks);
}

}  // namespace
// The transforms in the widest lanes the processor offers give the bits of
// the four-lane code, both ways, at every size, on noise, on huge and tiny
// values and on spectra with infinities and NaNs.
TEST(Fft, WideLanesGiveTheBitsOfFourLanes) {
    // Treats two NaNs as equal whatever their payload, and compares the rest by bits, so 0.0 and
    // -0.0 count as different. Both vectors must have the same length.
    const auto bits_equal = [](const std::vector<float>& a, const std::vector<float>& b) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
        return true;
    };
    for (std::size_t n : kSizes) {
        // The seed also picks the kind of input: 1 is plain noise, 2 is huge, 3 is tiny and 4
        // holds an infinity and a NaN.
        for (unsigned seed = 1; seed <= 4; ++seed) {
            std::vector<float> x = random_block(n, seed);
            // Sums of 4096 such values stay below about 4.1e33, well inside the float range, so
            // large magnitudes are tried without overflow.
            if (seed == 2)
                for (float& v : x) v *= 1e30f;
            // These values lie below the smallest normal float, about 1.18e-38, so code that
            // flushed subnormals to zero in one lane width alone would give different bits.
            if (seed == 3)
                for (float& v : x) v *= 1e-39f;
            if (seed == 4) {
                x[n / 3] = std::numeric_limits<float>::infinity();
                x[n / 2 + 1] = std::numeric_limits<float>::quiet_NaN();
            }
            std::vector<float> wide(n), four(n);
            ASSERT_TRUE(rfft_into(x, wide));
            ASSERT_TRUE(rfft_into_four_lanes(x, four));
            ASSERT_TRUE(bits_equal(wide, four)) << "forward, n " << n << " seed " << seed;
            // The same x is now read as a packed spectrum, which works because any N floats fit
            // that layout.
            ASSERT_TRUE(irfft_into(x, wide));
            ASSERT_TRUE(irfft_into_four_lanes(x, four));
            ASSERT_TRUE(bits_equal(wide, four)) << "inverse, n " << n << " seed " << seed;
        }
    }
}

}  // namespace tarnweave::fft

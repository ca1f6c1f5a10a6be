#include "core/sine.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace tarnweave::sine {

// Two fast paths give the float of rounding the library's double sine:
//
// - The portable one (fast_sin, rounds_safely) reduces by pi/2 and evaluates
//   a sine or cosine polynomial to about 1e-16, then proves the rounding by
//   comparing with the float halfway points.
// - The vector ones (AVX2 with FMA, AVX-512) reduce by pi, x = k*pi + r with
//   |r| <= pi/2, and evaluate one polynomial r * P(r^2) (a Chebyshev fit of
//   sin(r)/r on [0, (pi/2)^2], worst relative error 2^-43.5 with the double
//   Horner rule, fused or not); sin(x) = (-1)^k sin(r). The result is sure when
//   its 29 bits below float precision lie more than kUnsureUlps double ulps
//   from the halfway pattern 0x10000000: the error (below 2^9.5 ulps of the
//   result's binade, plus one ulp of the library) cannot then carry the true
//   value, nor the library's, across a rounding boundary. Tiny results
//   (below 2^-40, where the absolute error of the reduction would matter, and
//   where floats get subnormal) go to the library, as do angles beyond the
//   fast range and non-finite ones. About one lane in 60,000 is unsure.

namespace {

constexpr double kInvPio2 = 6.36619772367581382433e-01;
// pi/2 split in two: the high part has 33 significant bits, so k * kPio2Hi is
// exact for every quadrant number k the fast range produces (|k| < 2^17).
constexpr double kPio2Hi = 1.57079632673412561417e+00;
constexpr double kPio2Lo = 6.07710050650619224932e-11;
constexpr double kFastLimit = 1.0e5;
// Rounds a double of magnitude below 2^51 to the nearest integer by addition.
constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 * 2^52

// Minimax coefficients of sin and cos on [-pi/4, pi/4] (error below 2^-58).
constexpr double kS1 = -1.66666666666666324348e-01;
constexpr double kS2 = 8.33333333332248946124e-03;
constexpr double kS3 = -1.98412698298579493134e-04;
constexpr double kS4 = 2.75573137070700676789e-06;
constexpr double kS5 = -2.50507602534068634195e-08;
constexpr double kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02;
constexpr double kC2 = -1.38888888888741095749e-03;
constexpr double kC3 = 2.48015872894767294178e-05;
constexpr double kC4 = -2.75573143513906633035e-07;
constexpr double kC5 = 2.08757232129817482790e-09;
constexpr double kC6 = -1.13596475577881948265e-11;

// The polynomial sine is within a few 1e-16 of the true value and the
// library's within one unit in the last place; 2^-44 leaves a wide margin
// over both.
constexpr double kTolerance = 0x1p-44;

// The polynomial sine of x, |x| < kFastLimit.
inline double fast_sin(double x) noexcept {
    const double kd = (x * kInvPio2 + kRoundMagic) - kRoundMagic;
    const auto q = static_cast<std::int64_t>(kd);
    const double r = (x - kd * kPio2Hi) - kd * kPio2Lo;
    const double z = r * r;
    const double s = r + r * z * (kS1 + z * (kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)))));
    const double c = 1.0 - 0.5 * z + z * z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
    const double v = (q & 1) != 0 ? c : s;
    return (q & 2) != 0 ? -v : v;
}

// True when every double within kTolerance of v rounds to the same float as
// v does, so that the library's sine, which is that close, rounds alike.
inline bool rounds_safely(double v) noexcept {
    const double a = std::fabs(v);
    const float fa = static_cast<float>(a);
    if (!(fa > 0.0f)) return false;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(fa);
    // Neighbouring floats and the halfway points to them (exact in double).
    const double up = static_cast<double>(std::bit_cast<float>(bits + 1));
    const double down = static_cast<double>(std::bit_cast<float>(bits - 1));
    const double hi = (static_cast<double>(fa) + up) * 0.5;
    const double lo = (static_cast<double>(fa) + down) * 0.5;
    return a - kTolerance > lo && a + kTolerance < hi;
}

float portable_sin_f32(double x) noexcept {
    if (std::fabs(x) < kFastLimit) {
        const double v = fast_sin(x);
        if (rounds_safely(v)) return static_cast<float>(v);
    }
    return static_cast<float>(std::sin(x));
}

void portable_block(const double* x, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = portable_sin_f32(x[i]);
}

// ---- vector paths: reduction by pi, one polynomial ---------------------------

constexpr double kInvPi = 0.31830988618379067154;
// pi split in two: 33 significant bits in the high part keep k * kPiHi exact
// for |k| < 2^20.
constexpr double kPiHi = 3.14159265346825122833e+00;
constexpr double kPiLo = 1.21542010130123844986e-10;
// sin(r)/r ~ P(r^2), highest power first.
constexpr double kP6 = 0x1.52e574529a459p-33;
constexpr double kP5 = -0x1.ae04489f3e1c3p-26;
constexpr double kP4 = 0x1.71dcf81f7d9dep-19;
constexpr double kP3 = -0x1.a019fd48ee1e6p-13;
constexpr double kP2 = 0x1.11111109ef000p-7;
constexpr double kP1 = -0x1.5555555543bdep-3;
constexpr double kP0 = 0x1.ffffffffffe3ap-1;
constexpr std::int64_t kUnsureUlps = 4096;
constexpr std::int64_t kHalfPattern = 0x10000000;  // halfway between two floats
constexpr std::int64_t kLowMask = 0x1FFFFFFF;      // the bits a float drops
constexpr double kTinyResult = 0x1p-40;

__attribute__((target("avx512f,avx512vl"))) void avx512_block(const double* x, float* out, std::size_t n) noexcept {
    const __m512d inv_pi = _mm512_set1_pd(kInvPi);
    const __m512d magic = _mm512_set1_pd(kRoundMagic);
    const __m512d pi_hi = _mm512_set1_pd(kPiHi);
    const __m512d pi_lo = _mm512_set1_pd(kPiLo);
    const __m512d limit = _mm512_set1_pd(kFastLimit);
    const __m512d tiny = _mm512_set1_pd(kTinyResult);
    const __m512i low_mask = _mm512_set1_epi64(kLowMask);
    const __m512i unsure_lo = _mm512_set1_epi64(kHalfPattern - kUnsureUlps);
    const __m512i unsure_span = _mm512_set1_epi64(2 * kUnsureUlps);
    std::size_t i = 0;
    for (; i < n; i += 8) {
        const std::size_t left = n - i;
        const __mmask8 lanes = left >= 8 ? __mmask8(0xFF) : __mmask8((1u << left) - 1);
        const __m512d xv = _mm512_maskz_loadu_pd(lanes, x + i);
        const __m512d t = _mm512_fmadd_pd(xv, inv_pi, magic);
        const __m512d kd = _mm512_sub_pd(t, magic);
        __m512d r = _mm512_fnmadd_pd(kd, pi_hi, xv);
        r = _mm512_fnmadd_pd(kd, pi_lo, r);
        const __m512d z = _mm512_mul_pd(r, r);
        __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(kP6), z, _mm512_set1_pd(kP5));
        p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP4));
        p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP3));
        p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP2));
        p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP1));
        p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP0));
        // (-1)^k: the low bit of k sits in the low bit of t's significand.
        const __m512i sign = _mm512_maskz_slli_epi64(0xFF, _mm512_castpd_si512(t), 63);
        const __m512i vb = _mm512_xor_si512(_mm512_castpd_si512(_mm512_mul_pd(r, p)), sign);
        const __m512d v = _mm512_castsi512_pd(vb);
        const __m512i from_half = _mm512_sub_epi64(_mm512_and_si512(vb, low_mask), unsure_lo);
        __mmask8 sure = _mm512_cmpgt_epu64_mask(from_half, unsure_span);
        sure &= _mm512_cmp_pd_mask(_mm512_abs_pd(xv), limit, _CMP_LT_OQ);
        sure &= _mm512_cmp_pd_mask(_mm512_abs_pd(v), tiny, _CMP_GE_OQ);
        _mm256_mask_storeu_ps(out + i, lanes, _mm512_maskz_cvtpd_ps(0xFF, v));
        const __mmask8 redo = lanes & static_cast<__mmask8>(~sure);
        if (redo != 0) [[unlikely]] {
            for (unsigned j = 0; j < 8; ++j)
                if ((redo >> j) & 1u) out[i + j] = static_cast<float>(std::sin(x[i + j]));
        }
    }
}

__attribute__((target("avx2,fma"))) void avx2_block(const double* x, float* out, std::size_t n) noexcept {
    const __m256d inv_pi = _mm256_set1_pd(kInvPi);
    const __m256d magic = _mm256_set1_pd(kRoundMagic);
    const __m256d pi_hi = _mm256_set1_pd(kPiHi);
    const __m256d pi_lo = _mm256_set1_pd(kPiLo);
    const __m256d limit = _mm256_set1_pd(kFastLimit);
    const __m256d tiny = _mm256_set1_pd(kTinyResult);
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256i low_mask = _mm256_set1_epi64x(kLowMask);
    const __m256i from_half_bias = _mm256_set1_epi64x(kUnsureUlps - kHalfPattern);
    const __m256i span = _mm256_set1_epi64x(2 * kUnsureUlps);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d xv = _mm256_loadu_pd(x + i);
        const __m256d t = _mm256_fmadd_pd(xv, inv_pi, magic);
        const __m256d kd = _mm256_sub_pd(t, magic);
        __m256d r = _mm256_fnmadd_pd(kd, pi_hi, xv);
        r = _mm256_fnmadd_pd(kd, pi_lo, r);
        const __m256d z = _mm256_mul_pd(r, r);
        __m256d p = _mm256_fmadd_pd(_mm256_set1_pd(kP6), z, _mm256_set1_pd(kP5));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP4));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP3));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP2));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP1));
        p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP0));
        const __m256i sign = _mm256_slli_epi64(_mm256_castpd_si256(t), 63);
        const __m256i vb = _mm256_xor_si256(_mm256_castpd_si256(_mm256_mul_pd(r, p)), sign);
        const __m256d v = _mm256_castsi256_pd(vb);
        // off + T in [0, 2T] means within T ulps of the halfway pattern.
        const __m256i shifted = _mm256_add_epi64(_mm256_and_si256(vb, low_mask), from_half_bias);
        const __m256i far_below = _mm256_cmpgt_epi64(_mm256_setzero_si256(), shifted);
        const __m256i far_above = _mm256_cmpgt_epi64(shifted, span);
        const __m256i far = _mm256_or_si256(far_below, far_above);
        const __m256d in_range = _mm256_cmp_pd(_mm256_and_pd(xv, abs_mask), limit, _CMP_LT_OQ);
        const __m256d big_enough = _mm256_cmp_pd(_mm256_and_pd(v, abs_mask), tiny, _CMP_GE_OQ);
        const __m256d sure = _mm256_and_pd(_mm256_castsi256_pd(far), _mm256_and_pd(in_range, big_enough));
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(v));
        const int sure_bits = _mm256_movemask_pd(sure);
        if (sure_bits != 0xF) [[unlikely]] {
            for (unsigned j = 0; j < 4; ++j)
                if (((sure_bits >> j) & 1) == 0) out[i + j] = static_cast<float>(std::sin(x[i + j]));
        }
    }
    for (; i < n; ++i) out[i] = portable_sin_f32(x[i]);
}

// Decided once at load time, so the audio thread never takes the lock of a
// function-local static's first initialisation.
const Isa kBest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return Isa::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::Avx2;
    return Isa::Portable;
}();

}  // namespace

Isa best_isa() noexcept {
    return kBest;
}

void sin_f32_isa(Isa isa, const double* x, float* out, std::size_t n) noexcept {
    switch (isa) {
        case Isa::Avx512:
            if (kBest == Isa::Avx512) return avx512_block(x, out, n);
            [[fallthrough]];
        case Isa::Avx2:
            if (kBest != Isa::Portable) return avx2_block(x, out, n);
            [[fallthrough]];
        case Isa::Portable:
            break;
    }
    portable_block(x, out, n);
}

void sin_f32(const double* x, float* out, std::size_t n) noexcept {
    sin_f32_isa(kBest, x, out, n);
}

float sin_f32(double x) noexcept {
    return portable_sin_f32(x);
}

}  // namespace tarnweave::sine

// The vector kernel behind sin_f32, for code that keeps its angles in
// vector lanes: the oscillators step eight or sixteen phases side by side
// and take their sines right there, without storing the phases first.
//
// Everything here is the arithmetic of the AVX-512 block path in
// core/sine.cpp, so a lane gives the same float as sin_f32 of its angle.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/transpose.hpp"

namespace tarnweave::sine::kernel {

constexpr double kFastLimit = 1.0e5;
// Rounds a double of magnitude below 2^51 to the nearest integer by addition.
constexpr double kRoundMagic = 6755399441055744.0;  // 1.5 * 2^52

// ---- vector paths: reduction by pi, one polynomial ---------------------------
//
// Error of the value v the vector paths compute, in double ulps of v's
// binade, for |x| < kFastLimit and |r| >= 2^-24:
// - the polynomial: at most 706.6 (2^9.46; measured over 2.5e8 r in
//   [2^-30, pi/2 + 1e-9] against a long double sine, fused Horner rule as
//   written below, rounding of r^2 and of the final product included; below
//   2^-30, P(r^2) is within 2^-44.1 of sin(r)/r, 2^8.9 ulps);
// - the reduction: kPiHi + kPiLo is pi to 2^-86.87, so r is off by at most
//   |k| 2^-86.87 <= 2^-71.92 (|k| <= 31831); x - k kPiHi is exact, and the
//   second step rounds once (half an ulp of r, at most one ulp of v). With
//   |r| >= 2^-24 that is at most 2^53 2^-71.92 2^24 = 2^5.1 ulps, plus one;
// - the library's sine: one ulp.
// So every value within 745 ulps of v, the true sine and the library's among
// them, rounds to v's float unless v's 29 low bits lie within kUnsureUlps
// (4096, five times the bound) of the halfway pattern; such lanes go to the
// library. A lane is unsure with odds 2^-16.
//
// r^2 = 0 needs no library either: it means |r| < 2^-511, which no x within
// the fast range gets for k != 0 (x - k pi is then at least 2^-59.5), so k = 0,
// r = x exactly and v = x P0 are both below 2^-511, and their floats are the
// zero of x's sign, as is the float of the library's sine. Blocks starting at
// phase 0, and oscillators at 0 Hz, thus stay on the fast path.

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
// r^2 below 2^-48, i.e. |r| below 2^-24, is too small for the proof.
constexpr double kTinySquare = 0x1p-48;
// Adding kUnsureBias moves the unsure window [H - W, H + W) of the 29 bits a
// float drops (H the halfway pattern 0x10000000, W = kUnsureUlps) onto
// [0, 2W); with 2W a power of two, a lane is unsure exactly when the bits of
// kUnsureField are all clear in the sum. Carries out of the low 29 bits land
// outside the field.
constexpr std::uint64_t kUnsureUlps = 4096;
constexpr std::uint64_t kHalfPattern = 0x10000000;
constexpr std::uint64_t kLowBits = 0x1FFFFFFF;
constexpr std::uint64_t kUnsureBias = kUnsureUlps - kHalfPattern;  // wraps: adds W - H
constexpr std::uint64_t kUnsureField = kLowBits & ~(2 * kUnsureUlps - 1);
static_assert((2 * kUnsureUlps & (2 * kUnsureUlps - 1)) == 0 && 2 * kUnsureUlps < kHalfPattern);
// vrangepd: the larger magnitude, sign cleared. (It passes over a NaN
// operand, so it is no test for NaN x; the r^2 test is.)
constexpr int kMaxAbs = 0x0B;
// vfixupimm table: a zero (token 2) becomes +infinity (response 5); every
// other class keeps the value.
constexpr long long kZeroToInfinity = 0x500;

#define TW_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq")))
#define TW_INLINE inline __attribute__((always_inline))

// The sine of eight angles, with what its proof needs: r^2 and the bits of
// the unsigned-by-k product r P(r^2) (the same low bits as the result).
// (The zero-masked forms with a full mask below compile to the plain
// instructions; the plain intrinsics trip a false uninitialised warning.)
struct Lanes8 {
    __m512d v;
    __m512d z;
    __m512i bits;
};

TW_AVX512 TW_INLINE Lanes8 avx512_sine(__m512d xv) noexcept {
    const __m512d magic = _mm512_set1_pd(kRoundMagic);
    const __m512d t = _mm512_fmadd_pd(xv, _mm512_set1_pd(kInvPi), magic);
    const __m512d kd = _mm512_sub_pd(t, magic);
    __m512d r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(kPiHi), xv);
    r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(kPiLo), r);
    const __m512d z = _mm512_mul_pd(r, r);
    __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(kP6), z, _mm512_set1_pd(kP5));
    p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP4));
    p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP3));
    p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP2));
    p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP1));
    p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(kP0));
    const __m512i bits = _mm512_castpd_si512(_mm512_mul_pd(r, p));
    // (-1)^k: the low bit of k sits in the low bit of t's significand.
    const __m512i sign = _mm512_maskz_slli_epi64(0xFF, _mm512_castpd_si512(t), 63);
    return {_mm512_castsi512_pd(_mm512_xor_si512(bits, sign)), z, bits};
}

// Keeps of `sure` the lanes whose float the proof covers, the range of x
// aside. An r^2 of zero counts as large (vfixupimm turns it into infinity;
// see kZeroToInfinity); a NaN r^2 (from infinite or NaN x) fails the ordered
// compare.
TW_AVX512 TW_INLINE __mmask8 avx512_keep_sure(__mmask8 sure, const Lanes8& s) noexcept {
    const __m512d square = _mm512_fixupimm_pd(s.z, s.z, _mm512_set1_epi64(kZeroToInfinity), 0);
    sure = _mm512_mask_cmp_pd_mask(sure, square, _mm512_set1_pd(kTinySquare), _CMP_GE_OQ);
    const __m512i moved = _mm512_add_epi64(s.bits, _mm512_set1_epi64(static_cast<long long>(kUnsureBias)));
    return _mm512_mask_test_epi64_mask(sure, moved, _mm512_set1_epi64(kUnsureField));
}

// The floats of a tile again, each from the one-angle form: x[j][l] is the
// angle of lane l at frame base + j, written to out[l][base + j] for j < m
// and l < lanes. Rare: for tiles with an unsure or far lane.
void fix_tile(const double (*x)[8], std::size_t m, float* const* out, std::size_t base,
              std::size_t lanes) noexcept;

// The smallest float magnitude by which the near tiles know |r| >= 2^-24: for
// |r| < 2^-24, P(r^2) < 1 - 2^-40, so |v| < |r| < 2^-24 and v's float is at
// most 2^-24 (flushed to zero or not).
constexpr float kTinyFloat = 0x1p-23f;

// The sines of a tile of eight frames of eight lanes: rows[j] holds frame
// base + j of lanes 0..8, and lane l's floats go to out[l][base .. base + m)
// for l < lanes. Rows past m and lanes past `lanes` are computed but not
// written; they must hold an angle whose sine is sure (1.0 will do).
//
// Near: the caller knows every angle of the tile is finite and within the
// fast range, so only the proof's two tests are made, the tiny-r test once
// for the tile on the tile's smallest float (a zero fails it here and goes
// the long way). Otherwise every row is range-checked as in the block path.
template <bool Near>
TW_AVX512 TW_INLINE void sine_tile(const __m512d* rows, std::size_t m, float* const* out, std::size_t base,
                                   std::size_t lanes) noexcept {
    __m512d reach = _mm512_setzero_pd();
    __mmask8 sure = 0xFF;
    __m512 y[8];
    for (std::size_t j = 0; j < 8; ++j) {
        const Lanes8 s = avx512_sine(rows[j]);
        y[j] = _mm512_castps256_ps512(_mm512_maskz_cvtpd_ps(0xFF, s.v));
        if constexpr (Near) {
            const __m512i moved =
                _mm512_add_epi64(s.bits, _mm512_set1_epi64(static_cast<long long>(kUnsureBias)));
            sure = _mm512_mask_test_epi64_mask(sure, moved, _mm512_set1_epi64(kUnsureField));
        } else {
            reach = _mm512_range_pd(reach, rows[j], kMaxAbs);
            sure = avx512_keep_sure(sure, s);
        }
    }
    __m512 c[4];
    lanes::transpose8_pairs_ps(y, c);
    if (m >= 8 && lanes >= 8) [[likely]] {
        for (std::size_t i = 0; i < 4; ++i) {
            _mm256_storeu_ps(out[2 * i] + base, _mm512_maskz_extractf32x8_ps(0xFF, c[i], 0));
            _mm256_storeu_ps(out[2 * i + 1] + base, _mm512_extractf32x8_ps(c[i], 1));
        }
    } else {
        const auto frames = static_cast<__mmask8>(m >= 8 ? 0xFFu : (1u << m) - 1u);
        for (std::size_t l = 0; l < lanes; ++l) {
            const __m512 pair = c[l / 2];
            _mm256_mask_storeu_ps(
                out[l] + base, frames,
                l % 2 == 0 ? _mm512_maskz_extractf32x8_ps(0xFF, pair, 0) : _mm512_extractf32x8_ps(pair, 1));
        }
    }
    bool passed;
    if constexpr (Near) {
        // The smallest magnitude of the tile's floats, sign cleared (vrangeps).
        constexpr int kMinAbs = 0x0A;
        const __m512 least = _mm512_range_ps(_mm512_range_ps(c[0], c[1], kMinAbs),
                                             _mm512_range_ps(c[2], c[3], kMinAbs), kMinAbs);
        const __mmask16 large = _mm512_cmp_ps_mask(least, _mm512_set1_ps(kTinyFloat), _CMP_GE_OQ);
        passed = sure == 0xFF && large == 0xFFFF;
    } else {
        passed = _mm512_mask_cmp_pd_mask(sure, reach, _mm512_set1_pd(kFastLimit), _CMP_LT_OQ) == 0xFF;
    }
    if (!passed) [[unlikely]] {
        alignas(64) double x[8][8];
        for (std::size_t j = 0; j < 8; ++j) _mm512_store_pd(x[j], rows[j]);
        fix_tile(x, m, out, base, lanes);
    }
}

}  // namespace tarnweave::sine::kernel

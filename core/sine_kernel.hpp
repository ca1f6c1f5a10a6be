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

// ---- reduction by pi/2, sine and cosine polynomials (the portable path) -----

constexpr double kInvPio2 = 6.36619772367581382433e-01;
// pi/2 split in two: the high part has 33 significant bits, so k * kPio2Hi is
// exact for every quadrant number k the fast range produces (|k| < 2^17).
constexpr double kPio2Hi = 1.57079632673412561417e+00;
constexpr double kPio2Lo = 6.07710050650619224932e-11;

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

// c[0] z^(N-1) + c[1] z^(N-2) + ... + c[N-1] by Horner's rule, each step
// fused.
template <std::size_t N>
TW_AVX512 TW_INLINE __m512d avx512_horner(__m512d z, const double (&c)[N]) noexcept {
    __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(c[0]), z, _mm512_set1_pd(c[1]));
#pragma GCC unroll 8
    for (std::size_t i = 2; i < N; ++i) p = _mm512_fmadd_pd(p, z, _mm512_set1_pd(c[i]));
    return p;
}

// x = k step + r with k the nearest whole number to x / step (`inv` is
// 1 / step, split in `hi` + `lo`): t holds k in the low bits of its
// significand (added to kRoundMagic), r the rest.
struct Reduced8 {
    __m512d t;
    __m512d r;
};

TW_AVX512 TW_INLINE Reduced8 avx512_reduce(__m512d xv, double inv, double hi, double lo) noexcept {
    const __m512d magic = _mm512_set1_pd(kRoundMagic);
    const __m512d t = _mm512_fmadd_pd(xv, _mm512_set1_pd(inv), magic);
    const __m512d kd = _mm512_sub_pd(t, magic);
    __m512d r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(hi), xv);
    r = _mm512_fnmadd_pd(kd, _mm512_set1_pd(lo), r);
    return {t, r};
}

TW_AVX512 TW_INLINE Lanes8 avx512_sine(__m512d xv) noexcept {
    const auto [t, r] = avx512_reduce(xv, kInvPi, kPiHi, kPiLo);
    const __m512d z = _mm512_mul_pd(r, r);
    static constexpr double kPoly[] = {kP6, kP5, kP4, kP3, kP2, kP1, kP0};
    const __m512d p = avx512_horner(z, kPoly);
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

// The first n of eight lanes (all eight for n >= 8).
TW_INLINE __mmask8 first_lanes(std::size_t n) noexcept {
    return static_cast<__mmask8>(n >= 8 ? 0xFFu : (1u << n) - 1u);
}

// Rows y[j] (frame base + j of lanes 0..8, in their low halves) stored
// transposed: lane l's floats to out[l][base .. base + m) for l < lanes. The
// columns, two to a vector, are left in c.
TW_AVX512 TW_INLINE void store_tile(const __m512* y, __m512* c, std::size_t m, float* const* out,
                                    std::size_t base, std::size_t lanes) noexcept {
    lanes::transpose8_pairs_ps(y, c);
    if (m >= 8 && lanes >= 8) [[likely]] {
        for (std::size_t i = 0; i < 4; ++i) {
            _mm256_storeu_ps(out[2 * i] + base, _mm512_maskz_extractf32x8_ps(0xFF, c[i], 0));
            _mm256_storeu_ps(out[2 * i + 1] + base, _mm512_extractf32x8_ps(c[i], 1));
        }
    } else {
        const __mmask8 frames = first_lanes(m);
        for (std::size_t l = 0; l < lanes; ++l) {
            const __m512 pair = c[l / 2];
            _mm256_mask_storeu_ps(
                out[l] + base, frames,
                l % 2 == 0 ? _mm512_maskz_extractf32x8_ps(0xFF, pair, 0) : _mm512_extractf32x8_ps(pair, 1));
        }
    }
}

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
    store_tile(y, c, m, out, base, lanes);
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

// ---- sines of a held increment, by recurrence ---------------------------------
//
// An oscillator at a held frequency steps its phase by the same increment d
// every frame, so the sine of frame 8t + j follows from frames 8(t - 1) + j
// and 8(t - 2) + j: sin(a + 8d) = 2 cos(8d) sin(a) - sin(a - 8d), one fused
// multiply-add a frame. The start of each call takes the sine and cosine of
// the phase and of d (sincos below), the powers of (cos d, sin d) up to 8 by
// complex products, and from them the first two tiles' sines; each tile
// after that is one step of the recurrence per row.
//
// The recurrence's values are not the sines of the phases the oscillator
// defines; they are proven against them. Bound on |v - sin(x)|, x the
// phase of the frame as the chain of additions gives it, for a call of at
// most 64 frames whose phases all stay below 8 in magnitude:
// - the chain: each addition rounds by at most 2^-51 and each wrap takes
//   kTwoPi, 2^-51.8 off 2 pi, so x is within 63 (2^-51 + 2^-51.8) < 2^-44.4
//   of phase0 + i d;
// - sincos: within 2^-52 of each value for |x| < 8 (reduction error below
//   2^-80, polynomials below 2^-58, a few roundings of numbers below 1);
//   the increment d is below 1 in magnitude;
// - the powers: (cos d, sin d) is within 2^-51.5 and each complex product
//   adds at most 2^-51.5, so the a-th is within (2a - 1) 2^-51.5 < 2^-47.6
//   for a <= 8; the first two tiles, one more product with the phase's
//   sincos, within 2^-47.4;
// - the recurrence: with K the computed cos 8d (within 2^-52), its own
//   solutions sin((m + 1) phi) / sin(phi) are at most m + 1 in magnitude
//   whatever phi, so after 7 steps the two starting tiles' errors count at
//   most 8 + 7 times and each step's (2 |K - cos 8d| + one rounding,
//   < 2^-50.4) at most 28 times in all: 15 2^-47.4 + 28 2^-50.4 < 2^-43.2.
// In all below 2^-42.6; with the library's sine one double ulp off (2^-53),
// kRunError = 2^-41 leaves a margin of three times that. A frame's float is
// sure when v - kRunError and v + kRunError round to the same float: every
// value between, the true sine and the library's among them, then rounds to
// it too. Near a zero of the sine, where floats are closer than kRunError,
// frames are never sure; their tile goes the polynomial way (sine_tile).
constexpr double kRunError = 0x1p-41;
// The recurrence holds only while every phase of the call stays below this.
constexpr double kRunPhaseLimit = 8.0;

struct SinCos8 {
    __m512d s;
    __m512d c;
};

// sin x and cos x of eight angles, |x| well inside the fast range: reduction
// by pi/2 and the portable path's polynomials, chosen and signed by quadrant.
TW_AVX512 TW_INLINE SinCos8 avx512_sincos(__m512d xv) noexcept {
    const auto [t, r] = avx512_reduce(xv, kInvPio2, kPio2Hi, kPio2Lo);
    const __m512d z = _mm512_mul_pd(r, r);
    static constexpr double kSinPoly[] = {kS6, kS5, kS4, kS3, kS2, kS1};
    static constexpr double kCosPoly[] = {kC6, kC5, kC4, kC3, kC2, kC1};
    const __m512d ps = avx512_horner(z, kSinPoly);
    const __m512d pc = avx512_horner(z, kCosPoly);
    const __m512d s = _mm512_fmadd_pd(_mm512_mul_pd(r, z), ps, r);
    const __m512d c = _mm512_fmadd_pd(_mm512_mul_pd(z, z), pc,
                                      _mm512_fnmadd_pd(_mm512_set1_pd(0.5), z, _mm512_set1_pd(1.0)));
    // Quadrant k (low bits of t): sin x = s, c, -s, -c; cos x = c, -s, -c, s.
    const __m512i q = _mm512_castpd_si512(t);
    const __mmask8 odd = _mm512_test_epi64_mask(q, _mm512_set1_epi64(1));
    const __m512i sin_sign = _mm512_maskz_slli_epi64(0xFF, q, 62);
    const __m512i cos_sign = _mm512_maskz_slli_epi64(0xFF, _mm512_add_epi64(q, _mm512_set1_epi64(1)), 62);
    const __m512d sv = _mm512_mask_blend_pd(odd, s, c);
    const __m512d cv = _mm512_mask_blend_pd(odd, c, s);
    const __m512i top = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000u));
    return {_mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(sv), _mm512_and_si512(sin_sign, top))),
            _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(cv), _mm512_and_si512(cos_sign, top)))};
}

// (a.c + i a.s)(b.c + i b.s).
TW_AVX512 TW_INLINE SinCos8 avx512_rotate(SinCos8 a, SinCos8 b) noexcept {
    return {_mm512_fmadd_pd(a.s, b.c, _mm512_mul_pd(a.c, b.s)),
            _mm512_fmsub_pd(a.c, b.c, _mm512_mul_pd(a.s, b.s))};
}

// The recurrence of eight lanes: the sines of the current tile's rows and of
// the tile before, and 2 cos 8d.
struct SineRun {
    __m512d twice_cos;
    __m512d prev[8];
    __m512d cur[8];
};

// The first tile's sines, frames 0..7 from phase p on, and those of the
// eight frames before it.
TW_AVX512 TW_INLINE void sine_run_start(SineRun& run, __m512d p, __m512d d) noexcept {
    const SinCos8 at = avx512_sincos(p);
    SinCos8 w[9];
    w[0] = {_mm512_setzero_pd(), _mm512_set1_pd(1.0)};
    w[1] = avx512_sincos(d);
    for (std::size_t a = 2; a <= 8; ++a) w[a] = avx512_rotate(w[a - 1], w[1]);
    const __m512d k = avx512_sincos(_mm512_mul_pd(d, _mm512_set1_pd(8.0))).c;
    run.twice_cos = _mm512_add_pd(k, k);
    for (std::size_t j = 0; j < 8; ++j) {
        // sin(p + j d) and sin(p - (8 - j) d).
        run.cur[j] = _mm512_fmadd_pd(at.s, w[j].c, _mm512_mul_pd(at.c, w[j].s));
        run.prev[j] = _mm512_fmsub_pd(at.s, w[8 - j].c, _mm512_mul_pd(at.c, w[8 - j].s));
    }
}

// Stores the floats of the current tile (as sine_tile does) and tells
// whether every one of the first `lanes` lanes is proven, rows past m too.
// With `step`, moves on to the next tile first, one recurrence step a row.
// between(j) runs after row j, so that a caller's own chain of dependent
// operations can go between the rows instead of ahead of the whole tile.
template <class Between>
TW_AVX512 TW_INLINE bool sine_run_tile(SineRun& run, bool step, std::size_t m, float* const* out,
                                       std::size_t base, std::size_t lanes, Between&& between) noexcept {
    const __m512d e = _mm512_set1_pd(kRunError);
    const __mmask8 used = first_lanes(lanes);
    __mmask8 sure = used;
    __m512 y[8];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
        if (step) {
            const __m512d next = _mm512_fmsub_pd(run.twice_cos, run.cur[j], run.prev[j]);
            run.prev[j] = run.cur[j];
            run.cur[j] = next;
        }
        const __m256 hi = _mm512_maskz_cvtpd_ps(0xFF, _mm512_add_pd(run.cur[j], e));
        const __m256 lo = _mm512_maskz_cvtpd_ps(0xFF, _mm512_sub_pd(run.cur[j], e));
        sure = _mm256_mask_cmpeq_epi32_mask(sure, _mm256_castps_si256(hi), _mm256_castps_si256(lo));
        y[j] = _mm512_castps256_ps512(hi);
        between(j);
    }
    __m512 c[4];
    store_tile(y, c, m, out, base, lanes);
    return sure == used;
}

}  // namespace tarnweave::sine::kernel

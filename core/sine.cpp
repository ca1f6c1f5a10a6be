#include "core/sine.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/cpu.hpp"
#include "core/sine_kernel.hpp"

namespace tarnweave::sine {

#define TW_AVX2 __attribute__((target("avx2,fma")))

// Two fast paths give the float of rounding the library's double sine:
//
// - The portable one (fast_sin, rounds_safely) reduces by pi/2 and evaluates
//   a sine or cosine polynomial to about 1e-16, then proves the rounding by
//   comparing with the float halfway points.
// - The vector ones (AVX2 with FMA, AVX-512) reduce by pi, x = k*pi + r with
//   |r| <= pi/2, and evaluate one polynomial r * P(r^2) (a Chebyshev fit of
//   sin(r)/r on [0, (pi/2)^2]); sin(x) = (-1)^k sin(r). The result is sure when
//   its 29 bits below float precision lie more than kUnsureUlps double ulps
//   from the halfway pattern 0x10000000: the error bound (worked out above
//   the vector code) cannot then carry the true value, nor the library's,
//   across a rounding boundary. Results with 0 < |r| < 2^-24, where the
//   absolute error of the reduction would matter and floats get subnormal,
//   go to the library, as do angles beyond the fast range and non-finite
//   ones. About one lane in 65,000 is unsure. A run of up to 64 lanes is
//   proven as a whole: its floats are stored, and only when one lane is
//   unsure is the run worked again lane by lane.

namespace {

using namespace kernel;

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

// Every lane again, with its own range test, each unsure lane from the
// library. Rare: for runs with an unsure lane somewhere.
TW_AVX512 __attribute__((noinline, cold)) void avx512_redo(const double* x, float* out,
                                                           std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; i += 8) {
        const std::size_t left = n - i;
        const __mmask8 lanes = left >= 8 ? __mmask8(0xFF) : __mmask8((1u << left) - 1);
        const __m512d xv = _mm512_maskz_loadu_pd(lanes, x + i);
        const Lanes8 s = avx512_sine(xv);
        const __mmask8 in_range =
            _mm512_mask_cmp_pd_mask(lanes, _mm512_abs_pd(xv), _mm512_set1_pd(kFastLimit), _CMP_LT_OQ);
        const __mmask8 sure = avx512_keep_sure(in_range, s);
        _mm256_mask_storeu_ps(out + i, lanes, _mm512_maskz_cvtpd_ps(0xFF, s.v));
        for (unsigned redo = lanes & ~sure & 0xFFu; redo != 0; redo &= redo - 1) {
            const std::size_t at = i + static_cast<unsigned>(std::countr_zero(redo));
            out[at] = static_cast<float>(std::sin(x[at]));
        }
    }
}

// One vector of a run: the floats stored, `reach` (per lane the largest |x|
// so far) and `sure` carried on. The compares' write masks chain the
// verdicts of all lanes, so a run ends with one test and one branch.
TW_AVX512 TW_INLINE void avx512_step(const double* x, float* out, __m512d& reach, __mmask8& sure) noexcept {
    const __m512d xv = _mm512_loadu_pd(x);
    reach = _mm512_range_pd(reach, xv, kMaxAbs);
    const Lanes8 s = avx512_sine(xv);
    _mm256_storeu_ps(out, _mm512_maskz_cvtpd_ps(0xFF, s.v));
    sure = avx512_keep_sure(sure, s);
}

TW_AVX512 TW_INLINE bool avx512_passed(__m512d reach, __mmask8 sure) noexcept {
    return _mm512_mask_cmp_pd_mask(sure, reach, _mm512_set1_pd(kFastLimit), _CMP_LT_OQ) == 0xFF;
}

// 64 angles, no lane masks; true when every float is proven. Not inlined,
// so that the caller holds no vector registers across its rare call of
// avx512_redo, which would have to save them.
TW_AVX512 __attribute__((noinline)) bool avx512_run64(const double* x, float* out) noexcept {
    __m512d reach = _mm512_setzero_pd();
    __mmask8 sure = 0xFF;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 64; j += 8) avx512_step(x + j, out + j, reach, sure);
    return avx512_passed(reach, sure);
}

// Fewer than 64 angles; the lanes past n load 0, which keeps `reach` and
// passes every test.
TW_AVX512 __attribute__((noinline)) bool avx512_run_short(const double* x, float* out,
                                                          std::size_t n) noexcept {
    __m512d reach = _mm512_setzero_pd();
    __mmask8 sure = 0xFF;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) avx512_step(x + i, out + i, reach, sure);
    if (i < n) {
        const __mmask8 lanes = static_cast<__mmask8>((1u << (n - i)) - 1);
        const __m512d xv = _mm512_maskz_loadu_pd(lanes, x + i);
        reach = _mm512_range_pd(reach, xv, kMaxAbs);
        const Lanes8 s = avx512_sine(xv);
        _mm256_mask_storeu_ps(out + i, lanes, _mm512_maskz_cvtpd_ps(0xFF, s.v));
        sure = avx512_keep_sure(sure, s);
    }
    return avx512_passed(reach, sure);
}

TW_AVX512 void avx512_block(const double* x, float* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        if (!avx512_run64(x + i, out + i)) [[unlikely]]
            avx512_redo(x + i, out + i, 64);
    if (i < n && !avx512_run_short(x + i, out + i, n - i)) [[unlikely]]
        avx512_redo(x + i, out + i, n - i);
}

// ---- AVX2: the same arithmetic on four lanes ---------------------------------

struct Lanes4 {
    __m256d v;
    __m256d z;
    __m256i bits;
};

TW_AVX2 TW_INLINE Lanes4 avx2_sine(__m256d xv) noexcept {
    const __m256d magic = _mm256_set1_pd(kRoundMagic);
    const __m256d t = _mm256_fmadd_pd(xv, _mm256_set1_pd(kInvPi), magic);
    const __m256d kd = _mm256_sub_pd(t, magic);
    __m256d r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(kPiHi), xv);
    r = _mm256_fnmadd_pd(kd, _mm256_set1_pd(kPiLo), r);
    const __m256d z = _mm256_mul_pd(r, r);
    __m256d p = _mm256_fmadd_pd(_mm256_set1_pd(kP6), z, _mm256_set1_pd(kP5));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP4));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP3));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP2));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP1));
    p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(kP0));
    const __m256i bits = _mm256_castpd_si256(_mm256_mul_pd(r, p));
    const __m256i sign = _mm256_slli_epi64(_mm256_castpd_si256(t), 63);
    return {_mm256_castsi256_pd(_mm256_xor_si256(bits, sign)), z, bits};
}

// Both proof tests of a lane in one 64-bit word, so that one unsigned 32-bit
// minimum per vector keeps them for a whole run:
// - low half: the low word of the product moved by kUnsureBias and cut to
//   kUnsureField, zero exactly when the lane is unsure;
// - high half: the high word of r^2 less one, below kSquareFloor when
//   0 < r^2 < 2^-48 (about), all ones when r^2 = 0. An r^2 of 0 means
//   |r| < 2^-511, so k = 0 and |x| < 2^-511, whose float is a zero of x's
//   sign, as is the float of r P(r^2); those lanes need no library.
// Non-finite x (a NaN r^2) are the range test's to catch.
TW_AVX2 TW_INLINE __m256i avx2_verdict(const Lanes4& s) noexcept {
    constexpr std::uint64_t kMove = 0xFFFFFFFF00000000u | (kUnsureBias & 0xFFFFFFFFu);
    constexpr std::uint64_t kKeep = 0xFFFFFFFF00000000u | kUnsureField;
    const __m256i both = _mm256_blend_epi32(s.bits, _mm256_castpd_si256(s.z), 0b10101010);
    const __m256i moved = _mm256_add_epi32(both, _mm256_set1_epi64x(static_cast<long long>(kMove)));
    return _mm256_and_si256(moved, _mm256_set1_epi64x(static_cast<long long>(kKeep)));
}

// The smallest passing verdict: field 1, high word of kTinySquare.
constexpr std::uint64_t kVerdictFloor =
    (std::bit_cast<std::uint64_t>(kTinySquare) & 0xFFFFFFFF00000000u) | 1u;

// All ones in the 32-bit halves of `verdict` that pass.
TW_AVX2 TW_INLINE __m256i avx2_verdict_passes(__m256i verdict) noexcept {
    const __m256i floor = _mm256_set1_epi64x(static_cast<long long>(kVerdictFloor));
    return _mm256_cmpeq_epi32(_mm256_min_epu32(verdict, floor), floor);
}

// All ones in the first `count` (at most 4) 32-bit lanes.
TW_AVX2 TW_INLINE __m128i avx2_first(std::size_t count) noexcept {
    return _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(count)), _mm_setr_epi32(0, 1, 2, 3));
}

// Every lane again with its own verdict and range test, each unsure lane
// from the library. Rare: for runs with an unsure lane somewhere.
TW_AVX2 __attribute__((noinline, cold)) void avx2_redo(const double* x, float* out, std::size_t n) noexcept {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    for (std::size_t i = 0; i < n; i += 4) {
        const std::size_t count = n - i < 4 ? n - i : 4;
        const __m128i lanes = avx2_first(count);
        const __m256d xv = _mm256_maskload_pd(x + i, _mm256_cvtepi32_epi64(lanes));
        const Lanes4 s = avx2_sine(xv);
        const __m256i passes =
            _mm256_cmpeq_epi64(avx2_verdict_passes(avx2_verdict(s)), _mm256_set1_epi32(-1));
        const __m256d in_range =
            _mm256_cmp_pd(_mm256_and_pd(xv, abs_mask), _mm256_set1_pd(kFastLimit), _CMP_LT_OQ);
        const int sure = _mm256_movemask_pd(_mm256_and_pd(in_range, _mm256_castsi256_pd(passes)));
        _mm_maskstore_ps(out + i, lanes, _mm256_cvtpd_ps(s.v));
        for (std::size_t j = 0; j < count; ++j)
            if (((sure >> j) & 1) == 0) out[i + j] = static_cast<float>(std::sin(x[i + j]));
    }
}

// What a run of vectors has seen, kept without a compare per vector: the
// largest high word of |x| (NaN and infinity have the largest) and the
// smallest verdict halves.
struct Watch4 {
    __m256i top;
    __m256i least;
};

TW_AVX2 TW_INLINE Watch4 avx2_watch_start() noexcept {
    return {_mm256_setzero_si256(), _mm256_set1_epi32(-1)};
}

TW_AVX2 TW_INLINE void avx2_step(const double* x, float* out, Watch4& w) noexcept {
    const __m256d xv = _mm256_loadu_pd(x);
    const Lanes4 s = avx2_sine(xv);
    _mm_storeu_ps(out, _mm256_cvtpd_ps(s.v));
    const __m256i high_abs = _mm256_set1_epi64x(0x7FFFFFFF00000000);
    w.top = _mm256_max_epu32(w.top, _mm256_and_si256(_mm256_castpd_si256(xv), high_abs));
    w.least = _mm256_min_epu32(w.least, avx2_verdict(s));
}

// True when every lane seen is proven: the high word of |x| below that of
// kFastLimit (so |x| < kFastLimit) and every verdict passing.
TW_AVX2 TW_INLINE bool avx2_passed(const Watch4& w) noexcept {
    constexpr auto kLimitHigh = static_cast<int>(std::bit_cast<std::uint64_t>(kFastLimit) >> 32);
    const __m256i far = _mm256_cmpgt_epi32(w.top, _mm256_set1_epi32(kLimitHigh - 1));
    const __m256i good = _mm256_andnot_si256(far, avx2_verdict_passes(w.least));
    return _mm256_testc_si256(good, _mm256_set1_epi32(-1)) != 0;
}

// 64 angles. Not inlined, for the reason avx512_run64 is not.
TW_AVX2 __attribute__((noinline)) bool avx2_run64(const double* x, float* out) noexcept {
    Watch4 w = avx2_watch_start();
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 64; j += 4) avx2_step(x + j, out + j, w);
    return avx2_passed(w);
}

// Fewer than 64 angles; the lanes past n load 0, which passes every test.
TW_AVX2 __attribute__((noinline)) bool avx2_run_short(const double* x, float* out, std::size_t n) noexcept {
    Watch4 w = avx2_watch_start();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) avx2_step(x + i, out + i, w);
    if (i < n) {
        const __m128i lanes = avx2_first(n - i);
        const __m256d xv = _mm256_maskload_pd(x + i, _mm256_cvtepi32_epi64(lanes));
        const Lanes4 s = avx2_sine(xv);
        _mm_maskstore_ps(out + i, lanes, _mm256_cvtpd_ps(s.v));
        const __m256i high_abs = _mm256_set1_epi64x(0x7FFFFFFF00000000);
        w.top = _mm256_max_epu32(w.top, _mm256_and_si256(_mm256_castpd_si256(xv), high_abs));
        w.least = _mm256_min_epu32(w.least, avx2_verdict(s));
    }
    return avx2_passed(w);
}

TW_AVX2 void avx2_block(const double* x, float* out, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        if (!avx2_run64(x + i, out + i)) [[unlikely]]
            avx2_redo(x + i, out + i, 64);
    if (i < n && !avx2_run_short(x + i, out + i, n - i)) [[unlikely]]
        avx2_redo(x + i, out + i, n - i);
}

const Isa kBest = cpu::avx512_vl_dq() ? Isa::Avx512 : cpu::avx2_fma() ? Isa::Avx2 : Isa::Portable;

}  // namespace

// The tile's floats of the sure lanes are already right; each row is proven
// again lane by lane and only its unsure or far lanes are replaced.
TW_AVX512 __attribute__((cold)) void kernel::fix_tile(const double (*x)[8], std::size_t m, float* const* out,
                                                      std::size_t base, std::size_t lanes) noexcept {
    const __mmask8 used = first_lanes(lanes);
    for (std::size_t j = 0; j < m; ++j) {
        const __m512d xv = _mm512_load_pd(x[j]);
        const Lanes8 s = avx512_sine(xv);
        const __mmask8 in_range =
            _mm512_mask_cmp_pd_mask(used, _mm512_abs_pd(xv), _mm512_set1_pd(kFastLimit), _CMP_LT_OQ);
        const __mmask8 sure = avx512_keep_sure(in_range, s);
        for (unsigned redo = used & ~sure & 0xFFu; redo != 0; redo &= redo - 1) {
            const auto l = static_cast<std::size_t>(std::countr_zero(redo));
            out[l][base + j] = static_cast<float>(std::sin(x[j][l]));
        }
    }
}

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

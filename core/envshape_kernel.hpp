// The 512-bit straight run of envshape::linear_run, for code compiled for
// AVX-512 that draws many runs (an envelope's batch): inlined there, a run
// costs no call. Same arithmetic, same bits as linear_run.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarnweave::envshape::kernel {

// The fraction of frame p in a segment of d frames is the float quotient
// (float)p / (float)d; the runs multiply by the double reciprocal instead,
// which gives the same float while both counts are below 2^24 (the argument
// is at envshape's "points of a segment by frame position").
inline constexpr std::uint64_t kExactCounts = std::uint64_t{1} << 24;

// True when the reciprocal form is exact for positions position … position+n−1.
inline bool reciprocal_is_exact(std::uint64_t position, std::uint64_t dur, std::size_t n) noexcept {
    return dur >= 1 && dur < kExactCounts && n <= kExactCounts && position <= kExactCounts - n;
}

// The 512-bit straight run draws its fractions as fma(k, inv, b) with
// b = (double)p · inv, from a table of the offsets k: one double operation
// per eight frames instead of an add and a multiply. The result still
// rounds to the float quotient. With inv = (1/d)(1 + e1), b = (p/d)(1 + e1)
// (1 + e2) and the fused sum rounded once (1 + e3), |e_i| ≤ 2^−53:
// k·inv + b = q(1 + e1) + (p/d)(1 + e1)e2 with p/d ≤ q, so the result is
// q(1 + δ) with |δ| < 2^−51, well inside the 2^−49 that the argument above
// needs.
alignas(64) inline constexpr double kOffsets[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

namespace detail {
using V8d = double __attribute__((vector_size(64)));
using V8f = float __attribute__((vector_size(32)));
using V16f = float __attribute__((vector_size(64)));
}  // namespace detail

// Frames [i, i + 16) of a run (those in `mask` for a tail) at b + k · inv:
// out = bias + scale · (start + t · span), each operation rounded on its own.
__attribute__((target("avx512f"), always_inline)) inline void linear_16(detail::V8d b, detail::V8d inv,
                                                                        float start, float span, float bias,
                                                                        float scale, const double* k,
                                                                        float* out, __mmask16 mask) noexcept {
    using namespace detail;
    const V8d x0 = _mm512_fmadd_pd(_mm512_load_pd(k), inv, b);
    const V8d x1 = _mm512_fmadd_pd(_mm512_load_pd(k + 8), inv, b);
    const V16f t = __builtin_shufflevector(__builtin_convertvector(x0, V8f), __builtin_convertvector(x1, V8f),
                                           0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const V16f level = start + t * span;
    _mm512_mask_storeu_ps(out, mask, bias + scale * level);
}

// linear_run's frames with inv = 1 / (double)dur, and in `last` the unmapped
// level of the last point; false, having written nothing, where the
// reciprocal form is not exact (the caller then divides).
__attribute__((target("avx512f"), always_inline)) inline bool linear_run_512(
    float start, float end, std::uint64_t position, std::uint64_t dur, double inv, float bias, float scale,
    float* out, std::size_t n, float& last) noexcept {
    using namespace detail;
    if (!reciprocal_is_exact(position, dur, n)) return false;
    const float span = end - start;
    const V8d vinv = V8d{} + inv;
    for (std::size_t j = 0; j < n; j += 64) {
        const std::size_t m = std::min<std::size_t>(n - j, 64);
        const V8d b = V8d{} + static_cast<double>(position + j) * inv;
        std::size_t i = 0;
        for (; i + 16 <= m; i += 16)
            linear_16(b, vinv, start, span, bias, scale, kOffsets + i, out + j + i, 0xffff);
        if (i < m)
            linear_16(b, vinv, start, span, bias, scale, kOffsets + i, out + j + i,
                      static_cast<__mmask16>((1u << (m - i)) - 1u));
    }
    // The level of the last point, as the scalar formula draws it.
    const float t = static_cast<float>(static_cast<double>(position + n - 1) * inv);
    const float step = t * span;
    last = start + step;
    return true;
}

}  // namespace tarnweave::envshape::kernel

// Envelope segment shapes.
//
// Each formula is written exactly as it is evaluated: every line below rounds
// to float before the next operation, so the same inputs give the same bits
// here, in the fill command and in the client library.
#include "core/envshape.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "core/cpu.hpp"
#include "core/envshape_kernel.hpp"

namespace tarnweave::envshape {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;
// Levels closer to zero than this are pushed out to it (sign kept), so a
// geometric segment never divides by or raises zero.
constexpr float kMinMagnitude = 0.00001f;
// Curvatures below this magnitude draw a straight line (1 − e^c would be ~0).
constexpr float kMinCurve = 0.001f;

float linear(float start, float end, float t) noexcept {
    const float span = end - start;
    const float step = t * span;
    return start + step;
}

float away_from_zero(float x) noexcept {
    return std::fabs(x) < kMinMagnitude ? std::copysign(kMinMagnitude, x) : x;
}

float exponential(float start, float end, float t) noexcept {
    const float s = away_from_zero(start);
    const float e = away_from_zero(end);
    const bool same_sign = (s > 0.0f && e > 0.0f) || (s < 0.0f && e < 0.0f);
    if (!same_sign) return linear(s, e, t);  // also NaN
    const float ratio = e / s;
    const float grow = std::pow(ratio, t);
    return grow * s;
}

float sine(float start, float end, float t) noexcept {
    const float angle = t * kPi;
    const float c = std::cos(angle);
    const float rise = 1.0f - c;
    const float scaled = rise * (end - start);
    const float half = scaled * 0.5f;
    return start + half;
}

float welch(float start, float end, float t) noexcept {
    if (end >= start) {
        const float s = std::sin(t * kHalfPi);
        const float step = s * (end - start);
        return start + step;
    }
    const float u = 1.0f - t;
    const float s = std::sin(u * kHalfPi);
    const float step = s * (start - end);
    return end + step;
}

float curve_shape(float curve, float den, float start, float end, float t) noexcept {
    if (std::fabs(curve) < kMinCurve) return linear(start, end, t);
    const float num = 1.0f - std::exp(t * curve);
    const float scaled = (end - start) * num;
    const float frac = scaled / den;
    return start + frac;
}

float squared(float start, float end, float t) noexcept {
    const float a = std::sqrt(std::fmax(start, 0.0f));
    const float b = std::sqrt(std::fmax(end, 0.0f));
    const float v = linear(a, b, t);
    return v * v;
}

float cubed(float start, float end, float t) noexcept {
    const float a = std::cbrt(start);
    const float b = std::cbrt(end);
    const float v = linear(a, b, t);
    const float v2 = v * v;
    return v2 * v;
}

}  // namespace

float curve_denominator(float curve) noexcept {
    return 1.0f - std::exp(curve);
}

float shape_value(std::int32_t shape, float curve, float start, float end, float t) noexcept {
    return shape_value(shape, curve, shape == Curve ? curve_denominator(curve) : 0.0f, start, end, t);
}

float shape_value(std::int32_t shape, float curve, float curve_den, float start, float end,
                  float t) noexcept {
    switch (shape) {
        case Step:
            return end;
        case Linear:
            return linear(start, end, t);
        case Exponential:
            return exponential(start, end, t);
        case Sine:
            return sine(start, end, t);
        case Welch:
            return welch(start, end, t);
        case Curve:
            return curve_shape(curve, curve_den, start, end, t);
        case Squared:
            return squared(start, end, t);
        case Cubed:
            return cubed(start, end, t);
        case Hold:
            return start;
        default:
            return linear(start, end, t);
    }
}

}  // namespace tarnweave::envshape

// ---- many points at once ----------------------------------------------------------
//
// shape_values runs the formulas above eight points at a time with the
// compiler's vector types; every float operation is the same single IEEE
// operation in the same order, so the lanes give the scalar bits.
//
// The shapes built on expf, powf, cosf and sinf call the library once per
// point, as the scalar functions do.

namespace tarnweave::envshape {

namespace {

// The vector helpers are all inlined into the per-instruction-set entry
// points below, so the ABI of passing vectors between them never applies
// (the warning comes at the end of the file, so it stays off from here on).
#pragma GCC diagnostic ignored "-Wpsabi"

using V8f = float __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

// Applies `f` (eight fractions to eight levels) over
// t[0..n); the tail runs on a padded copy.
template <class F>
[[gnu::always_inline]] inline void for_blocks(const float* t, float* out, std::size_t n, F&& f) noexcept {
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        V8f tv;
        __builtin_memcpy(&tv, t + i, sizeof tv);
        const V8f v = f(tv);
        __builtin_memcpy(out + i, &v, sizeof v);
    }
    if (i < n) {
        const std::size_t rest = n - i;
        V8f tv{};
        __builtin_memcpy(&tv, t + i, rest * sizeof(float));
        const V8f v = f(tv);
        __builtin_memcpy(out + i, &v, rest * sizeof(float));
    }
}

[[gnu::always_inline]] inline void linear_values(float start, float end, const float* t, float* out,
                                                 std::size_t n) noexcept {
    const float span = end - start;
    for_blocks(
        t, out, n, [&](const V8f& tv) __attribute__((always_inline)) { return start + tv * span; });
}

// The shape formulas of the scalar functions above, lane by lane. One
// instance per instruction set, so each gets its own copy of the lambdas
// (compiled for that set once inlined).
template <int Isa>
[[gnu::always_inline]] inline void shape_values_impl(std::int32_t shape, float curve, float curve_den,
                                                     float start, float end, const float* t, float* out,
                                                     std::size_t n) noexcept {
    switch (shape) {
        case Step:
            for (std::size_t i = 0; i < n; ++i) out[i] = end;
            return;
        case Hold:
            for (std::size_t i = 0; i < n; ++i) out[i] = start;
            return;
        case Exponential: {
            const float s = away_from_zero(start);
            const float e = away_from_zero(end);
            const bool same_sign = (s > 0.0f && e > 0.0f) || (s < 0.0f && e < 0.0f);
            if (!same_sign) return linear_values(s, e, t, out, n);
            const float ratio = e / s;
            for (std::size_t i = 0; i < n; ++i) {
                const float grow = std::pow(ratio, t[i]);
                out[i] = grow * s;
            }
            return;
        }
        case Sine:
            for (std::size_t i = 0; i < n; ++i) out[i] = sine(start, end, t[i]);
            return;
        case Welch:
            for (std::size_t i = 0; i < n; ++i) out[i] = welch(start, end, t[i]);
            return;
        case Curve: {
            if (std::fabs(curve) < kMinCurve) return linear_values(start, end, t, out, n);
            for (std::size_t i = 0; i < n; ++i) out[i] = curve_shape(curve, curve_den, start, end, t[i]);
            return;
        }
        case Squared: {
            const float a = std::sqrt(std::fmax(start, 0.0f));
            const float b = std::sqrt(std::fmax(end, 0.0f));
            const float span = b - a;
            for_blocks(
                t, out, n, [&](const V8f& tv) __attribute__((always_inline)) {
                    const V8f v = a + tv * span;
                    return v * v;
                });
            return;
        }
        case Cubed: {
            const float a = std::cbrt(start);
            const float b = std::cbrt(end);
            const float span = b - a;
            for_blocks(
                t, out, n, [&](const V8f& tv) __attribute__((always_inline)) {
                    const V8f v = a + tv * span;
                    const V8f v2 = v * v;
                    return v2 * v;
                });
            return;
        }
        default:
            return linear_values(start, end, t, out, n);
    }
}

void shape_values_generic(std::int32_t shape, float curve, float curve_den, float start, float end,
                          const float* t, float* out, std::size_t n) noexcept {
    shape_values_impl<0>(shape, curve, curve_den, start, end, t, out, n);
}

__attribute__((target("avx2"))) void shape_values_avx2(std::int32_t shape, float curve, float curve_den,
                                                       float start, float end, const float* t, float* out,
                                                       std::size_t n) noexcept {
    shape_values_impl<1>(shape, curve, curve_den, start, end, t, out, n);
}

using ShapeValuesFn = void (*)(std::int32_t, float, float, float, float, const float*, float*,
                               std::size_t) noexcept;

const ShapeValuesFn kShapeValues = cpu::avx2() ? &shape_values_avx2 : &shape_values_generic;

}  // namespace

void shape_values(std::int32_t shape, float curve, float curve_den, float start, float end, const float* t,
                  float* out, std::size_t n) noexcept {
    kShapeValues(shape, curve, curve_den, start, end, t, out, n);
}

}  // namespace tarnweave::envshape

// ---- points of a segment by frame position ----------------------------------------
//
// The fraction of frame p in a segment of d frames is the float quotient
// (float)p / (float)d. A float divide is slow and does not pipeline well, so
// the runs below multiply by the double reciprocal instead:
// t = (float)((double)p · (1.0 / (double)d)). This gives the same float
// whenever 0 ≤ p < 2^24 and 1 ≤ d < 2^24 (both counts then convert to float
// exactly):
//
// - p = 0 gives 0 both ways.
// - Otherwise let q = p/d, with 2^e ≤ q < 2^(e+1), e ≤ 23. Rounding to float
//   only depends on which side of the midpoints m = (2k+1)·2^(e−24) between
//   neighbouring floats q lies. q − m = (p·2^(24−e) − (2k+1)·d) / (d·2^(24−e)),
//   whose numerator is an integer. It is never 0: 2k+1 is odd and at least
//   2^24 (m lies in [2^e, 2^(e+1))), so it would have to divide p < 2^24.
//   Hence |q − m| ≥ 1 / (d·2^(24−e)) and |q − m| / q > 1 / (d·2^25) > 2^−49.
// - The double reciprocal and the double product are each rounded once, so
//   the double result is within a relative 2^−52 (and a hair) of q: it lies
//   on the same side of every midpoint as q, and its conversion to float
//   rounds to the same float as the exact quotient does.
//
// Outside that range the runs divide as the definition says.

namespace tarnweave::envshape {

namespace {

using kernel::reciprocal_is_exact;

float divided(std::uint64_t position, std::uint64_t dur) noexcept {
    return static_cast<float>(position) / static_cast<float>(dur);
}

using V2d = double __attribute__((vector_size(16)));
using V4d = double __attribute__((vector_size(32)));
using V8d = double __attribute__((vector_size(64)));
using V2f = float __attribute__((vector_size(8)));
using V4f = float __attribute__((vector_size(16)));

// The eight fractions (base + k) · inv, k < 8, in double vectors as wide as
// the instruction set's registers (a wider vector type would be taken apart
// lane by lane through memory). The positions are whole numbers below
// 2^24, exact in double.
template <int Isa>
[[gnu::always_inline]] inline V8f fractions8(double base, double inv) noexcept {
    if constexpr (Isa == 2) {
        return __builtin_convertvector((base + V8d{0, 1, 2, 3, 4, 5, 6, 7}) * inv, V8f);
    } else if constexpr (Isa == 1) {
        const V4f a = __builtin_convertvector((base + V4d{0, 1, 2, 3}) * inv, V4f);
        const V4f b = __builtin_convertvector((base + V4d{4, 5, 6, 7}) * inv, V4f);
        return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
    } else {
        const V2f a = __builtin_convertvector((base + V2d{0, 1}) * inv, V2f);
        const V2f b = __builtin_convertvector((base + V2d{2, 3}) * inv, V2f);
        const V2f c = __builtin_convertvector((base + V2d{4, 5}) * inv, V2f);
        const V2f d = __builtin_convertvector((base + V2d{6, 7}) * inv, V2f);
        const V4f ab = __builtin_shufflevector(a, b, 0, 1, 2, 3);
        const V4f cd = __builtin_shufflevector(c, d, 0, 1, 2, 3);
        return __builtin_shufflevector(ab, cd, 0, 1, 2, 3, 4, 5, 6, 7);
    }
}

using V16f = float __attribute__((vector_size(64)));

// Applies `f` (a vector of fractions to as many values, eight or sixteen
// lanes) to the fractions of positions first … first+n−1 times `inv`; the
// tail writes only its lanes. With 512-bit registers the float work runs
// sixteen lanes at a time.
template <int Isa, class F>
[[gnu::always_inline]] inline void for_positions(double first, double inv, float* out, std::size_t n,
                                                 F&& f) noexcept {
    std::size_t i = 0;
    if constexpr (Isa == 2) {
        for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
            const double base = first + static_cast<double>(i);
            const V8f a = fractions8<Isa>(base, inv);
            const V8f b = fractions8<Isa>(base + static_cast<double>(kLanes), inv);
            const V16f v =
                f(__builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
            __builtin_memcpy(out + i, &v, sizeof v);
        }
    }
    for (; i + kLanes <= n; i += kLanes) {
        const V8f v = f(fractions8<Isa>(first + static_cast<double>(i), inv));
        __builtin_memcpy(out + i, &v, sizeof v);
    }
    if (i < n) {
        const V8f v = f(fractions8<Isa>(first + static_cast<double>(i), inv));
        for (std::size_t k = 0; k < n - i; ++k) out[i + k] = v[k];
    }
}

template <int Isa>
[[gnu::always_inline]] inline void fractions_impl(std::uint64_t position, std::uint64_t dur, float* t,
                                                  std::size_t n) noexcept {
    if (!reciprocal_is_exact(position, dur, n)) {
        for (std::size_t k = 0; k < n; ++k) t[k] = divided(position + k, dur);
        return;
    }
    const double inv = 1.0 / static_cast<double>(dur);
    for_positions<Isa>(
        static_cast<double>(position), inv, t, n,
        [](const auto& tv) __attribute__((always_inline)) { return tv; });
}

template <int Isa>
[[gnu::always_inline]] inline float linear_run_impl(float start, float end, std::uint64_t position,
                                                    std::uint64_t dur, double inv, float bias, float scale,
                                                    float* out, std::size_t n) noexcept {
    const float span = end - start;
    const std::uint64_t last = position + n - 1;
    if (!reciprocal_is_exact(position, dur, n)) {
        for (std::size_t k = 0; k < n; ++k)
            out[k] = bias + scale * linear(start, end, divided(position + k, dur));
        return linear(start, end, divided(last, dur));
    }
    for_positions<Isa>(
        static_cast<double>(position), inv, out, n, [&](const auto& tv) __attribute__((always_inline)) {
            const auto level = start + tv * span;
            return bias + scale * level;
        });
    return linear(start, end, static_cast<float>(static_cast<double>(last) * inv));
}

void fractions_generic(std::uint64_t position, std::uint64_t dur, float* t, std::size_t n) noexcept {
    fractions_impl<0>(position, dur, t, n);
}
__attribute__((target("avx2"))) void fractions_avx2(std::uint64_t position, std::uint64_t dur, float* t,
                                                    std::size_t n) noexcept {
    fractions_impl<1>(position, dur, t, n);
}
__attribute__((target("avx512f"))) void fractions_avx512(std::uint64_t position, std::uint64_t dur, float* t,
                                                         std::size_t n) noexcept {
    fractions_impl<2>(position, dur, t, n);
}

float linear_run_generic(float start, float end, std::uint64_t position, std::uint64_t dur, double inv,
                         float bias, float scale, float* out, std::size_t n) noexcept {
    return linear_run_impl<0>(start, end, position, dur, inv, bias, scale, out, n);
}
__attribute__((target("avx2"))) float linear_run_avx2(float start, float end, std::uint64_t position,
                                                      std::uint64_t dur, double inv, float bias, float scale,
                                                      float* out, std::size_t n) noexcept {
    return linear_run_impl<1>(start, end, position, dur, inv, bias, scale, out, n);
}

__attribute__((target("avx512f"), always_inline)) inline float linear_run_512(
    float start, float end, std::uint64_t position, std::uint64_t dur, double inv, float bias, float scale,
    float* out, std::size_t n) noexcept {
    float last;
    if (kernel::linear_run_512(start, end, position, dur, inv, bias, scale, out, n, last)) return last;
    return linear_run_impl<2>(start, end, position, dur, inv, bias, scale, out, n);
}

__attribute__((target("avx512f"))) float linear_run_avx512(float start, float end, std::uint64_t position,
                                                           std::uint64_t dur, double inv, float bias,
                                                           float scale, float* out, std::size_t n) noexcept {
    return linear_run_512(start, end, position, dur, inv, bias, scale, out, n);
}

using FractionsFn = void (*)(std::uint64_t, std::uint64_t, float*, std::size_t) noexcept;
using LinearRunFn = float (*)(float, float, std::uint64_t, std::uint64_t, double, float, float, float*,
                              std::size_t) noexcept;

struct RunPath {
    Isa isa;
    FractionsFn fractions;
    LinearRunFn linear_run;
};

constexpr RunPath kPaths[] = {
    {Isa::Portable, &fractions_generic, &linear_run_generic},
    {Isa::Avx2, &fractions_avx2, &linear_run_avx2},
    {Isa::Avx512, &fractions_avx512, &linear_run_avx512},
};

const Isa kBest = cpu::avx512f() ? Isa::Avx512 : cpu::avx2() ? Isa::Avx2 : Isa::Portable;

// The path for `isa`, or the best one the processor has below it.
const RunPath& path(Isa isa) noexcept {
    const Isa usable = static_cast<int>(isa) <= static_cast<int>(kBest) ? isa : kBest;
    return kPaths[static_cast<int>(usable)];
}

// The straight-line run gains most from 512-bit registers. The fractions
// feed shapes that call the library per point (expf, powf, cosf), which ran
// measurably slower right after 512-bit work, so they stop at AVX2.
const LinearRunFn kLinearRun = path(kBest).linear_run;
const FractionsFn kFractions = path(kBest == Isa::Avx512 ? Isa::Avx2 : kBest).fractions;

}  // namespace

Isa best_isa() noexcept {
    return kBest;
}

void fractions(std::uint64_t position, std::uint64_t dur, float* t, std::size_t n) noexcept {
    kFractions(position, dur, t, n);
}

float linear_run(float start, float end, std::uint64_t position, std::uint64_t dur, double inv, float bias,
                 float scale, float* out, std::size_t n) noexcept {
    return kLinearRun(start, end, position, dur, inv, bias, scale, out, n);
}

void fractions_isa(Isa isa, std::uint64_t position, std::uint64_t dur, float* t, std::size_t n) noexcept {
    path(isa).fractions(position, dur, t, n);
}

float linear_run_isa(Isa isa, float start, float end, std::uint64_t position, std::uint64_t dur, float bias,
                     float scale, float* out, std::size_t n) noexcept {
    return path(isa).linear_run(start, end, position, dur, reciprocal(dur), bias, scale, out, n);
}

}  // namespace tarnweave::envshape

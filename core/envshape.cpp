// Envelope segment shapes.
//
// Each formula is written exactly as it is evaluated: every line below rounds
// to float before the next operation, so the same inputs give the same bits
// here, in the fill command and in the client library.
#include "core/envshape.hpp"

#include <cmath>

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

// Decided once at load time, so the audio thread never takes the lock of a
// function-local static's first initialisation.
const ShapeValuesFn kShapeValues = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &shape_values_avx2;
    return &shape_values_generic;
}();

}  // namespace

void shape_values(std::int32_t shape, float curve, float curve_den, float start, float end, const float* t,
                  float* out, std::size_t n) noexcept {
    kShapeValues(shape, curve, curve_den, start, end, t, out, n);
}

}  // namespace tarnweave::envshape

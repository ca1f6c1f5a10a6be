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

float shape_value(std::int32_t shape, float curve, float curve_den, float start, float end, float t) noexcept {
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

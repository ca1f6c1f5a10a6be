// Envelope segment shapes: the level of one segment from `start` to `end` at
// a fraction `t` of its length.
//
// Shared by the envelope generator (per frame, on the audio thread), the
// "env" buffer fill command (on the buffer-job thread) and the client
// library, so all three draw the same curve to the bit.
//
// Numerics: single precision throughout, every operation rounded on its own
// in the order the formula is written (no contraction, no wider
// intermediate), with the single-precision C library functions. π and π/2
// are the float constants 3.1415927 and 1.5707964.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnweave::envshape {

// Shape codes as numbered by the envelope format. Any other code draws the
// linear shape.
enum Shape : std::int32_t {
    Step = 0,         // end at once
    Linear = 1,       // straight line
    Exponential = 2,  // geometric; straight when start and end differ in sign
    Sine = 3,         // half cosine
    Welch = 4,        // quarter sine, bulging towards the higher level
    Curve = 5,        // exponential curvature `curve`; straight when |curve| < 0.001
    Squared = 6,      // straight in square-root space
    Cubed = 7,        // straight in cube-root space
    Hold = 8,         // start until the segment ends
};

// The level of a segment of shape `shape` from `start` to `end` at fraction
// t in [0, 1). Pure, noexcept, allocation free; safe on the audio thread.
[[nodiscard]] float shape_value(std::int32_t shape, float curve, float start, float end, float t) noexcept;

// The part of a Curve segment that depends on the curvature alone
// (1 − e^curve). A caller that draws many points of one segment computes it
// once and passes it to the overload below, which gives the same bits as the
// one above.
[[nodiscard]] float curve_denominator(float curve) noexcept;
[[nodiscard]] float shape_value(std::int32_t shape, float curve, float curve_den, float start, float end,
                                float t) noexcept;

// Many points of one segment at once: out[k] gets the bits of
// shape_value(shape, curve, curve_den, start, end, t[k]) for k < n. The
// shapes made of arithmetic alone run eight points per vector operation.
// Allocation free; safe on the audio thread.
void shape_values(std::int32_t shape, float curve, float curve_den, float start, float end, const float* t,
                  float* out, std::size_t n) noexcept;

// ---- points of a segment by frame position -----------------------------------------
//
// A segment of `dur` frames draws frame p at t = (float)p / (float)dur, the
// single-precision quotient of the two counts converted to float. The forms
// below take positions and give exactly those fractions' bits.

// t[k] = (float)(position + k) / (float)dur for k < n.
void fractions(std::uint64_t position, std::uint64_t dur, float* t, std::size_t n) noexcept;

// The segment's reciprocal that linear_run takes, worked out once for a
// segment drawn over many calls.
[[nodiscard]] inline double reciprocal(std::uint64_t dur) noexcept {
    return 1.0 / static_cast<double>(dur);
}

// A linear segment from `start` to `end` at frames position … position+n−1
// of `dur`, each level mapped through bias + scale · level:
// out[k] = bias + scale · shape_value(Linear, 0, start, end, t_k), t_k as
// `fractions` gives it; inv must be reciprocal(dur). Returns the unmapped
// level of the last point (n ≥ 1).
float linear_run(float start, float end, std::uint64_t position, std::uint64_t dur, double inv, float bias,
                 float scale, float* out, std::size_t n) noexcept;

// The instruction sets the two forms above can use; the best one for each
// is picked once, at load time. Every path gives the same
// bits. The `_isa` forms run a given path (one the processor lacks falls
// back to the next one it has); for tests and benchmarks.
enum class Isa { Portable, Avx2, Avx512 };
[[nodiscard]] Isa best_isa() noexcept;
void fractions_isa(Isa isa, std::uint64_t position, std::uint64_t dur, float* t, std::size_t n) noexcept;
float linear_run_isa(Isa isa, float start, float end, std::uint64_t position, std::uint64_t dur, float bias,
                     float scale, float* out, std::size_t n) noexcept;

}  // namespace tarnweave::envshape

// The sine of a double-precision angle, rounded to float, fast.
//
// The result is always the float that `static_cast<float>(std::sin(x))`
// gives: a short polynomial computes the sine closely, and only when that
// value lies too close to the point halfway between two floats to be sure of
// the rounding is the library's sine asked instead. Angles beyond the fast
// range and non-finite ones go to the library as well.
#pragma once

#include <cstddef>

namespace tarnweave::sine {

// out[i] = (float)sin(x[i]) for i < n.
void sin_f32(const double* x, float* out, std::size_t n) noexcept;

// One angle.
[[nodiscard]] float sin_f32(double x) noexcept;

// The instruction sets the block form can use; it picks the best one the
// processor has, once, at load time. Every path gives the same floats.
enum class Isa { Portable, Avx2, Avx512 };
[[nodiscard]] Isa best_isa() noexcept;
// The block form on a given path (a path the processor lacks falls back to
// the next one it has); for tests and benchmarks.
void sin_f32_isa(Isa isa, const double* x, float* out, std::size_t n) noexcept;

}  // namespace tarnweave::sine

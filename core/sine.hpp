// The sine of a double-precision angle, rounded to float, fast.
//
// The result is always the float that `static_cast<float>(std::sin(x))`
// gives: a short polynomial computes the sine to about 1e-16, and only when
// that value lies too close to the point halfway between two floats to be
// sure of the rounding (about once in a million angles) is the library's sine
// asked instead. Angles beyond the fast range and non-finite ones go to the
// library as well.
#pragma once

#include <cstddef>

namespace tarnweave::sine {

// out[i] = (float)sin(x[i]) for i < n.
void sin_f32(const double* x, float* out, std::size_t n) noexcept;

// One angle.
[[nodiscard]] float sin_f32(double x) noexcept;

}  // namespace tarnweave::sine

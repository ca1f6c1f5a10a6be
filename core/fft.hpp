// Real-valued FFT of 256 to 4096 points in the packed spectrum layout.
//
// Packed spectrum of N points, N floats:
//   [0]       real part of bin 0 (DC; its imaginary part is always 0)
//   [1]       real part of bin N/2 (Nyquist; its imaginary part is always 0)
//   [2k]      real part of bin k,      k = 1 .. N/2 - 1
//   [2k + 1]  imaginary part of bin k, k = 1 .. N/2 - 1
// Forward: X[k] = sum x[n] e^(-2 pi i k n / N), unscaled.
// Inverse: x[n] = (1/N) sum X[k] e^(+2 pi i k n / N) over the conjugate-
// symmetric extension, so irfft(rfft(x)) == x up to rounding.
//
// Both transforms are pure functions usable on any thread at once, the audio
// thread included: they allocate nothing, take no lock and work in fixed
// arrays on the stack (16 KiB forward, 32 KiB inverse, whatever N). Each
// direction costs one N/2-point complex FFT. The twiddle and bit-reversal
// tables are built once when the program loads, never on a transform call.
#pragma once

#include <cstddef>
#include <span>

namespace tarnweave::fft {

inline constexpr std::size_t kMinSize = 256;
inline constexpr std::size_t kMaxSize = 4096;
inline constexpr std::size_t kDefaultSize = 1024;

// True for the powers of two 256, 512, 1024, 2048 and 4096, false for anything else.
[[nodiscard]] constexpr bool supports(std::size_t n) noexcept {
    return n >= kMinSize && n <= kMaxSize && (n & (n - 1)) == 0;
}

// Forward transform of input.size() real samples into the packed spectrum.
// Returns false and leaves output untouched when the lengths differ or the
// size is not supported; otherwise writes all of output and returns true.
// input and output may be the same memory.
bool rfft_into(std::span<const float> input, std::span<float> output) noexcept;

// Inverse transform of a packed spectrum into real samples, scaled by 1/N.
// Same checks, result and aliasing rule as rfft_into.
bool irfft_into(std::span<const float> input, std::span<float> output) noexcept;

// The same transforms with the four-lane butterfly code whatever the
// processor offers: the reference the wider lanes picked at load time are
// held to (they give the same bits).
bool rfft_into_four_lanes(std::span<const float> input, std::span<float> output) noexcept;
bool irfft_into_four_lanes(std::span<const float> input, std::span<float> output) noexcept;

// Builds the shared tables if they are not built yet. They are built at
// program load anyway; this is for code that may transform from inside a
// static initialiser of its own.
void prepare() noexcept;

}  // namespace tarnweave::fft

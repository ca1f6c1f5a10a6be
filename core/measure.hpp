// Signal measures for client displays: peak and RMS of one channel of
// interleaved audio, the correlation of two signals, and the mid/side point
// cloud of a stereo pair. Sums run in double precision in index order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace tarnweave::measure {

struct PeakRms {
    float peak = 0.0f;  // largest magnitude, NaN samples skipped
    float rms = 0.0f;   // NaN when any visited sample is NaN
};

// Channel `channel` of `channels` interleaved in `data`; `channel` must be
// below `channels`. Visits no sample: peak and RMS 0.
PeakRms stats(std::span<const float> data, std::size_t channels, std::size_t channel) noexcept;

// Pearson correlation clamped to [-1, 1]; nothing for empty or constant input.
std::optional<float> correlation(std::span<const float> a, std::span<const float> b) noexcept;

// out[2i] = (left - right) / sqrt 2 (side), out[2i+1] = (left + right) / sqrt 2
// (mid); `out` holds 2 * left.size() values and right at least as many as left.
void lissajous(std::span<const float> left, std::span<const float> right, float* out) noexcept;

}  // namespace tarnweave::measure

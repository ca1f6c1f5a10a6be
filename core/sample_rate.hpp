// The sample rates the system takes from outside (sound-file headers, the
// client library's clock model): whole or fractional samples per second in
// [kMinSampleRate, kMaxSampleRate]. The top is the highest rate audio
// interfaces run at; anything past it is a broken or hostile header, and a
// rate of 0 would make every time computed from it infinite.
#pragma once

#include <cstdint>

namespace tarnweave {

inline constexpr std::uint32_t kMinSampleRate = 1;
inline constexpr std::uint32_t kMaxSampleRate = 768000;

// Whether `rate` (Hz) lies in the range; false for NaN.
[[nodiscard]] constexpr bool sample_rate_in_range(double rate) noexcept {
    return rate >= kMinSampleRate && rate <= kMaxSampleRate;
}

}  // namespace tarnweave

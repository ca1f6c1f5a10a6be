// Four float lanes through GCC's vector extension, loaded and stored
// unaligned. GCC lowers them to the target's vector unit (SSE on x86-64,
// NEON on arm64) and to scalar code elsewhere; contraction is off for the
// whole build, so every lane rounds each operation on its own. Shared by the
// operator kernels, the fused arithmetic UGens and the FFT.
#pragma once

#include <cstddef>
#include <cstring>

namespace tarnweave::lanes {

using V4 = float __attribute__((vector_size(16)));
inline constexpr std::size_t kLanes = 4;

inline V4 load(const float* p) noexcept {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, V4 v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

inline V4 splat(float x) noexcept {
    return V4{x, x, x, x};
}

// n copies of value (std::fill_n is not vectorised at -O2 for an unknown
// length).
inline void fill(float* out, float value, std::size_t n) noexcept {
    std::size_t i = 0;
    const V4 v = splat(value);
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        store(out + i, v);
        store(out + i + kLanes, v);
    }
    for (; i < n; ++i) out[i] = value;
}

}  // namespace tarnweave::lanes

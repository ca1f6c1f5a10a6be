/*
 * Reduces blocks of float samples to the few numbers or points a display draws. The functions are
 * independent, keep no state between calls and allocate nothing; accumulation runs in double so
 * that long blocks lose little precision, and results return to float at the end.
 */
#include "core/measure.hpp"

#include <algorithm>
#include <cmath>

namespace tarnweave::measure {

PeakRms stats(std::span<const float> data, std::size_t channels, std::size_t channel) noexcept {
    PeakRms r;
    float peak = 0.0f;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = channel; i < data.size(); i += channels) {
        const float x = data[i];
        const float m = std::fabs(x);
        if (m > peak) peak = m;  // false for NaN
        sum += static_cast<double>(x) * static_cast<double>(x);
        ++count;
        if (data.size() - i <= channels) break;  // next index would pass the end (or wrap)
    }
    // Reached when `channel` lies at or past the end of the data; returning here avoids dividing
    // zero by zero.
    if (count == 0) return r;
    r.peak = peak;
    r.rms = static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
    return r;
}

std::optional<float> correlation(std::span<const float> a, std::span<const float> b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return std::nullopt;
    double sa = 0.0;
    double sb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sa += a[i];
        sb += b[i];
    }
    const double ma = sa / static_cast<double>(n);
    const double mb = sb / static_cast<double>(n);
    double va = 0.0;
    double vb = 0.0;
    double c = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double da = a[i] - ma;
        const double db = b[i] - mb;
        va += da * da;
        vb += db * db;
        c += da * db;
    }
    // A NaN variance fails both comparisons and goes on to the NaN test below.
    if (va <= 0.0 || vb <= 0.0) return std::nullopt;
    const auto r = static_cast<float>(c / std::sqrt(va * vb));
    // Rounding can push the quotient slightly past 1, hence the clamp; NaN bypasses it because
    // std::clamp needs ordered values.
    return std::isnan(r) ? r : std::clamp(r, -1.0f, 1.0f);
}

void lissajous(std::span<const float> left, std::span<const float> right, float* out) noexcept {
    constexpr float kInvSqrt2 = 0.70710677f;
    for (std::size_t i = 0; i < left.size(); ++i) {
        out[2 * i] = (left[i] - right[i]) * kInvSqrt2;
        out[2 * i + 1] = (left[i] + right[i]) * kInvSqrt2;
    }
}

}  // namespace tarnweave::measure

/*
 * Keeps a sliding window of anchors and refits the line through them on each accepted one, so both
 * conversions read a slope and intercept that match the pairs now held. Before the first anchor
 * the slope is the constructor's rate and the intercept 0.
 */
#include "core/clocksync.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnweave::clocksync {

SampleClockModel::SampleClockModel(std::size_t capacity, double rate)
    : rate_(rate), capacity_(std::max<std::size_t>(capacity, 1)), slope_(rate) {}

bool SampleClockModel::add_anchor(std::int64_t sample, double local_time, double rate_hint) {
    if (!(std::fabs(local_time) <= kMaxAnchorSeconds)) return false;  // NaN fails too
    if (valid_rate(rate_hint)) rate_ = rate_hint;
    anchors_.push_back(Anchor{local_time, sample});
    while (anchors_.size() > capacity_) anchors_.pop_front();
    fit();
    return true;
}

void SampleClockModel::fit() noexcept {
    if (anchors_.size() == 1) {
        slope_ = rate_;
        intercept_ = static_cast<double>(anchors_.front().sample) - anchors_.front().local_time * rate_;
        return;
    }
    const double k = 1.0 / static_cast<double>(anchors_.size());
    // Negative zero is the exact additive identity, so a sum of -0.0 terms keeps its sign.
    double sum_t = -0.0;
    double sum_s = -0.0;
    for (const Anchor& a : anchors_) {
        sum_t += a.local_time;
        sum_s += static_cast<double>(a.sample);
    }
    const double mt = sum_t * k;
    const double ms = k * sum_s;
    double vt = -0.0;
    double c = -0.0;
    // Anchors (0 s, 0) and (1 s, 48000) give means 0.5 and 24000, vt 0.5 and c 24000, hence slope
    // 48000 and intercept 0.
    for (const Anchor& a : anchors_) {
        const double dt = a.local_time - mt;
        vt += dt * dt;
        c += (static_cast<double>(a.sample) - ms) * dt;
    }
    slope_ = vt > 0.0 ? c / vt : rate_;
    intercept_ = ms - mt * slope_;
}

std::int64_t SampleClockModel::sample_at(double local_time) const noexcept {
    const double v = std::nearbyint(slope_ * local_time + intercept_);
    if (std::isnan(v)) return 0;
    // Casting an unrepresentable double is undefined, so 2^63 must saturate here; -2^63 itself
    // fits, hence the strict comparison below.
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

double SampleClockModel::local_time_of(std::int64_t sample) const noexcept {
    return (static_cast<double>(sample) - intercept_) / slope_;
}

double SampleClockModel::span() const noexcept {
    if (anchors_.size() < 2) return 0.0;
    return anchors_.back().local_time - anchors_.front().local_time;
}

}  // namespace tarnweave::clocksync

// A model of the server's sample clock as seen from a client's own clock.
//
// Observed pairs (local time in seconds, server sample position) are kept in
// arrival order, at most `capacity` of them; the line sample = slope * t +
// intercept is the least-squares fit over the pairs held, with the sums
// taken in arrival order in double precision. With one pair, or pairs that
// share one local time, the slope is the nominal rate. A single object, used
// by one thread at a time; it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/sample_rate.hpp"

namespace tarnweave::clocksync {

class SampleClockModel {
  public:
    // The farthest an anchor's local time may lie from 0, in seconds (about
    // 31,700 years): the fit's sums of squares stay far from overflowing and
    // keep sub-sample precision, where a time like 1e300 s made every
    // position come out as 0.
    static constexpr double kMaxAnchorSeconds = 1e12;

    // Whether `rate` may be a nominal rate or a hint: a sample rate in
    // [kMinSampleRate, kMaxSampleRate] (NaN, infinities, 0 and negative
    // rates are not).
    [[nodiscard]] static bool valid_rate(double rate) noexcept { return sample_rate_in_range(rate); }

    // Capacity 0 counts as 1; the rate is kept as given (callers check it
    // with valid_rate first).
    SampleClockModel(std::size_t capacity, double rate);

    // A valid rate hint replaces the nominal rate before the pair is fitted;
    // any other hint (pass 0 for none) leaves it. False, changing nothing,
    // for a local time that is not finite or lies past kMaxAnchorSeconds.
    bool add_anchor(std::int64_t sample, double local_time, double rate_hint);

    [[nodiscard]] double rate() const noexcept { return rate_; }
    [[nodiscard]] double slope() const noexcept { return slope_; }
    [[nodiscard]] double intercept() const noexcept { return intercept_; }
    // Deviation of the fitted slope from the nominal rate, in parts per million.
    [[nodiscard]] double drift_ppm() const noexcept { return (slope_ / rate_ - 1.0) * 1000000.0; }
    // Nearest sample, ties to even, saturated; NaN gives 0.
    [[nodiscard]] std::int64_t sample_at(double local_time) const noexcept;
    [[nodiscard]] double local_time_of(std::int64_t sample) const noexcept;
    // Newest anchor's local time minus the oldest's (0 with fewer than two).
    [[nodiscard]] double span() const noexcept;
    [[nodiscard]] std::size_t anchors() const noexcept { return anchors_.size(); }

  private:
    struct Anchor {
        double local_time;
        std::int64_t sample;
    };
    void fit() noexcept;

    std::deque<Anchor> anchors_;
    double rate_;
    std::size_t capacity_;
    double intercept_ = 0.0;
    double slope_;
};

}  // namespace tarnweave::clocksync

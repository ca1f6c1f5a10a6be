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

namespace tarnweave::clocksync {

class SampleClockModel {
  public:
    // Capacity 0 counts as 1; any rate is kept as given.
    SampleClockModel(std::size_t capacity, double rate);

    // A rate hint that is finite and positive replaces the nominal rate
    // before the pair is fitted; pass 0 for no hint.
    void add_anchor(std::int64_t sample, double local_time, double rate_hint);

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

// At most one log line of a kind per interval, with a count of what it held
// back.
//
// A flood of one warning ("command FIFO full", an engine refusal, dropped
// datagrams) must not turn into a flood of lines: the first occurrence is
// written at once, later ones within the interval are only counted, and the
// next line says how many there were. The owner also asks `due` on a regular
// turn, so occurrences held back at the end of a burst still get their line
// about a second later instead of waiting for the next burst.
//
// Single-threaded: one limiter belongs to the thread that logs its kind (the
// server thread; the audio thread never logs, it only counts).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnweave::logging {

class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    RateLimit() noexcept = default;  // one line a second
    explicit RateLimit(Clock::duration interval) noexcept : interval_(interval) {}

    // Adds `n` occurrences at `now`. When a line is due (none was written in
    // the last interval), returns every occurrence since the previous line,
    // these `n` included, and starts a new interval; otherwise the occurrences
    // are held back and nothing is returned.
    [[nodiscard]] std::optional<std::uint64_t> note(Clock::time_point now, std::uint64_t n = 1) noexcept {
        held_ += n;
        if (wrote_ && now - last_ < interval_) return std::nullopt;
        return take(now);
    }

    // The held-back occurrences once their line is due, as `note` returns
    // them; nothing while none are held or the interval has not passed.
    [[nodiscard]] std::optional<std::uint64_t> due(Clock::time_point now) noexcept {
        if (held_ == 0 || (wrote_ && now - last_ < interval_)) return std::nullopt;
        return take(now);
    }

    // Occurrences counted since the last line.
    [[nodiscard]] std::uint64_t held() const noexcept { return held_; }

  private:
    std::uint64_t take(Clock::time_point now) noexcept {
        const std::uint64_t n = held_;
        held_ = 0;
        last_ = now;
        wrote_ = true;
        return n;
    }

    Clock::duration interval_ = std::chrono::seconds(1);
    Clock::time_point last_{};
    std::uint64_t held_ = 0;
    bool wrote_ = false;
};

}  // namespace tarnweave::logging

// Musical time for client programs: unit and tempo conversions, OSC time tags
// and a time-ordered event queue.
//
// The conversions are pure functions of doubles. Rounding is spelled out per
// function because clients compare positions exactly: sample counts round to
// nearest with ties to even (the hardware default), Unix-to-sample positions
// round with ties away from zero, and every conversion to an integer
// saturates at the type's range, NaN giving 0.
//
// Time tags are OSC 1.0 32.32 fixed point, seconds since 1900-01-01; the
// fraction never carries into the seconds, so a tag never lands in the next
// second because of rounding.
//
// `Scheduler` is a binary min-heap of (time, insertion number, payload).
// Times compare in the IEEE 754 total order and equal times leave in push
// order, so the order of all entries is total and independent of the heap's
// shape. A NaN time is refused at push: a negative NaN would sort before
// everything and could never become due, holding back the whole queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnweave::tempoclock {

// ---- units --------------------------------------------------------------------------

// Negative and NaN frequencies count as 0 Hz.
double hz_to_mel(double hz) noexcept;
double mel_to_hz(double mel) noexcept;
double hz_to_bark(double hz) noexcept;
// Bark is clamped to [-0.53, 26.279999999] so the result stays finite; NaN stays NaN.
double bark_to_hz(double bark) noexcept;
// Degree (truncated toward zero) of `scale`, wrapping into octaves below and
// above; an empty scale gives 60.
double degree_to_midinote(std::span<const float> scale, double degree, double octave, double root) noexcept;

// ---- time ---------------------------------------------------------------------------

inline constexpr double kNtpUnixOffsetSecs = 2208988800.0;  // 1900-01-01 to 1970-01-01

double samples_to_secs(std::int64_t samples, double rate) noexcept;
// Nearest, ties to even, saturated; NaN gives 0.
std::int64_t secs_to_samples(double secs, double rate) noexcept;
double beats_to_secs(double tempo_bps, double base_beats, double base_secs, double beats) noexcept;
double secs_to_beats(double tempo_bps, double base_beats, double base_secs, double secs) noexcept;
double bar(double beats, double beats_per_bar) noexcept;
double beat_in_bar(double beats, double beats_per_bar) noexcept;
// Beats from `beats` to the next multiple of `quantum` (0 on a boundary).
double quant_delay(double beats, double quantum) noexcept;
std::uint64_t ntp_timetag(double ntp_secs) noexcept;
std::uint64_t unix_to_ntp(double unix_secs) noexcept;
// base_sample + (unix - base_unix) * rate, nearest with ties away from zero,
// saturated.
std::int64_t unix_to_sample(double unix_secs, double base_unix_secs, double rate,
                            std::int64_t base_sample) noexcept;

// ---- scheduler ----------------------------------------------------------------------

struct Entry {
    double time = 0.0;
    std::uint64_t seq = 0;
    std::uint64_t payload = 0;
};

class Scheduler {
  public:
    // Queues `payload` at `time`. A NaN time is refused (returns false).
    bool push(std::uint64_t payload, double time);
    // The earliest entry, or null when empty.
    [[nodiscard]] std::optional<Entry> peek() const noexcept;
    // Removes and returns the earliest entry into `out` when now >= its time.
    bool pop_due(double now, Entry& out) noexcept;
    // Drops every entry carrying `payload`; returns how many.
    std::size_t remove(std::uint64_t payload) noexcept;
    // Drops every entry; insertion numbers keep counting.
    void clear() noexcept { heap_.clear(); }
    [[nodiscard]] std::size_t size() const noexcept { return heap_.size(); }

  private:
    // Heap node: the time as its total-order key (unsigned comparison is
    // the IEEE total order, and the time is recovered from it), so a
    // comparison is two integer compares.
    struct Node {
        std::uint64_t key;
        std::uint64_t seq;
        std::uint64_t payload;
    };
    static bool after(const Node& a, const Node& b) noexcept {
        return a.key != b.key ? a.key > b.key : a.seq > b.seq;
    }

    std::vector<Node> heap_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace tarnweave::tempoclock

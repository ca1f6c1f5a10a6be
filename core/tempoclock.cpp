/*
 * Converts between pitch, tempo and clock units and keeps a queue of timed events. The conversions
 * hold no state, and doubles that become integers mostly go through two saturating helpers, since
 * casting an out-of-range double is undefined behaviour. The queue is a vector kept in heap order
 * between calls: a time is stored as an integer key on push and turned back into a double when an
 * entry is read.
 */
#include "core/tempoclock.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tarnweave::tempoclock {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// A whole-valued double to int64, saturated; NaN gives 0.
std::int64_t saturate_i64(double whole) noexcept {
    if (std::isnan(whole)) return 0;
    // 2^63 is a double but the largest int64 is not, so the upper test includes equality; -2^63
    // fits and passes through to the cast.
    if (whole >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (whole < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(whole);
}

// A double to uint32, truncated, saturated; NaN gives 0.
std::uint32_t saturate_u32(double v) noexcept {
    // Written as a negation so that NaN, which fails every comparison, lands here with zero and
    // the negatives.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

double non_negative(double hz) noexcept {
    return (std::isnan(hz) || hz < 0.0) ? 0.0 : hz;
}

// The key under which unsigned comparison is the IEEE 754 total order.
std::uint64_t total_order_key(double t) noexcept {
    // Negative doubles grow in bit pattern as they fall in value, so all their bits are flipped;
    // the others get the top bit and sort above them. -0.0 becomes 0x7FFF...F and +0.0 becomes
    // 0x8000...0, so -0.0 leaves first.
    const auto bits = std::bit_cast<std::uint64_t>(t);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

double time_of_key(std::uint64_t key) noexcept {
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

}  // namespace

double hz_to_mel(double hz) noexcept {
    return 2595.0 * std::log10(1.0 + non_negative(hz) / 700.0);
}

double mel_to_hz(double mel) noexcept {
    return 700.0 * (std::pow(10.0, non_negative(mel) / 2595.0) - 1.0);
}

double hz_to_bark(double hz) noexcept {
    const double h = non_negative(hz);
    return 26.81 * h / (1960.0 + h) - 0.53;
}

double bark_to_hz(double bark) noexcept {
    // The upper bound keeps the divisor above zero; the lower one maps to 0 Hz.
    const double b = std::isnan(bark) ? bark : std::clamp(bark, -0.53, 26.279999999);
    return 1960.0 * (b + 0.53) / (26.28 - b);
}

double degree_to_midinote(std::span<const float> scale, double degree, double octave, double root) noexcept {
    if (scale.empty()) return 60.0;
    const std::int64_t d = saturate_i64(std::trunc(degree));
    const auto n = static_cast<std::int64_t>(std::min<std::size_t>(scale.size(), INT64_MAX));
    std::int64_t q = d / n;
    // With seven notes, degree -1 divides to q = 0 with a remainder, so q drops to -1 and i is 6:
    // the top note, one octave down.
    if (d % n != 0 && d < 0) --q;  // toward minus infinity
    const std::int64_t i = d - q * n;
    return static_cast<double>(q) * 12.0 + ((octave * 12.0 + root) + static_cast<double>(scale[i]));
}

double samples_to_secs(std::int64_t samples, double rate) noexcept {
    return static_cast<double>(samples) / rate;
}

std::int64_t secs_to_samples(double secs, double rate) noexcept {
    return saturate_i64(std::nearbyint(secs * rate));
}

double beats_to_secs(double tempo_bps, double base_beats, double base_secs, double beats) noexcept {
    // At 2 beats per second from beat 0 at 10 s, beat 4 falls at 12 s.
    return base_secs + (beats - base_beats) / tempo_bps;
}

double secs_to_beats(double tempo_bps, double base_beats, double base_secs, double secs) noexcept {
    return base_beats + tempo_bps * (secs - base_secs);
}

double bar(double beats, double beats_per_bar) noexcept {
    if (beats_per_bar <= 0.0) return 0.0;
    return std::floor(beats / beats_per_bar);
}

double beat_in_bar(double beats, double beats_per_bar) noexcept {
    if (beats_per_bar <= 0.0) return beats;
    // Flooring keeps positions before zero inside a bar: beat -1 in fours is beat 3 of bar -1.
    return beats - std::floor(beats / beats_per_bar) * beats_per_bar;
}

double quant_delay(double beats, double quantum) noexcept {
    if (quantum <= 0.0) return 0.0;
    // Beat 5 with quantum 4 rounds up to 8, a delay of 3. The check below turns a slightly
    // negative rounding result into 0.
    const double d = std::ceil(beats / quantum) * quantum - beats;
    return (std::isnan(d) || d < 0.0) ? 0.0 : d;
}

std::uint64_t ntp_timetag(double ntp_secs) noexcept {
    const double s = std::floor(ntp_secs);
    const std::uint64_t upper = saturate_u32(s);
    double f = std::round((ntp_secs - s) * 4294967296.0);
    // A fraction that rounds up to a whole second stays in this second.
    if (std::isnan(f) || f > 4294967295.0) f = 4294967295.0;
    return (upper << 32) | saturate_u32(f);
}

std::uint64_t unix_to_ntp(double unix_secs) noexcept {
    return ntp_timetag(unix_secs + kNtpUnixOffsetSecs);
}

std::int64_t unix_to_sample(double unix_secs, double base_unix_secs, double rate,
                            std::int64_t base_sample) noexcept {
    const std::int64_t r = saturate_i64(std::round((unix_secs - base_unix_secs) * rate));
    std::int64_t sum;
    // Only operands of equal sign can overflow, so the sign of r tells which end to saturate to.
    if (__builtin_add_overflow(base_sample, r, &sum)) {
        return r > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

bool Scheduler::push(std::uint64_t payload, double time) {
    if (std::isnan(time)) return false;
    heap_.push_back(Node{total_order_key(time), next_seq_++, payload});
    // Standard heaps keep the greatest element in front; ordering by `after` makes that the
    // earliest one.
    std::push_heap(heap_.begin(), heap_.end(), after);
    return true;
}

std::optional<Entry> Scheduler::peek() const noexcept {
    if (heap_.empty()) return std::nullopt;
    const Node& n = heap_.front();
    return Entry{time_of_key(n.key), n.seq, n.payload};
}

bool Scheduler::pop_due(double now, Entry& out) noexcept {
    if (heap_.empty()) return false;
    const Node& n = heap_.front();
    const double time = time_of_key(n.key);
    // A NaN `now` fails the comparison and leaves the queue untouched.
    if (!(now >= time)) return false;
    // Copied out before pop_heap, which moves another node into the place n refers to.
    out = Entry{time, n.seq, n.payload};
    std::pop_heap(heap_.begin(), heap_.end(), after);
    heap_.pop_back();
    return true;
}

std::size_t Scheduler::remove(std::uint64_t payload) noexcept {
    const std::size_t dropped =
        std::erase_if(heap_, [payload](const Node& n) { return n.payload == payload; });
    // Erasing from the middle breaks the heap order, so it is rebuilt; insertion numbers are kept,
    // so equal times still leave in push order.
    if (dropped != 0) std::make_heap(heap_.begin(), heap_.end(), after);
    return dropped;
}

}  // namespace tarnweave::tempoclock

// The delay family: one delay line type with three read interpolations (none,
// linear, cubic) and three forms (plain delay, feedback comb, all-pass).
//
// The line is a ring of L f32 samples with a write index w; tap(j) is the
// sample j positions before w. The usable delay is at most M = L - 4 frames,
// which keeps every tap a read touches (up to j + 2 for the cubic read) inside
// the ring without a bounds check per tap. The cubic read is the four-point
// Catmull-Rom (Hermite) interpolator over tap(j - 1) .. tap(j + 2).
//
// Delay reads and the feedback are double precision, written in the order
// the formulas are defined (contraction is off project-wide); the ring stores
// f32. The per-frame loop is specialised on interpolation and form; when the
// delay time is one value for the call, its position in the ring (and, with a
// single-valued decay time, the feedback coefficient) is worked out once per
// call instead of once per frame, which gives the same bits.
#include "src/dsp/delay.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "src/dsp/registry_tables.hpp"

// ---- UGen classes and their constructors ----------------------------------------

namespace tarnweave::dsp::delay {

namespace {

constexpr std::size_t kGuardSamples = 4;  // L - M: room for the interpolators' outer taps
constexpr std::size_t kMinRing = 8;
constexpr double kLn001 = -6.907755278982137;  // ln(0.001): 60 dB down after decaytime seconds

// Registry defaults, used when a caller hands fewer inputs than the kind
// declares (the compiler never does; a hand-built call might).
constexpr float kZero = 0.0f;
constexpr float kOne = 1.0f;
constexpr float kDelayTimeDefault = 0.2f;

// The ring as one call sees it.
struct Ring {
    float* data;
    std::size_t len;  // L
    std::size_t w;    // write index, < L

    // tap(j), for 0 <= j < L.
    [[nodiscard]] double tap(std::size_t j) const noexcept { return data[w >= j ? w - j : w + len - j]; }
    void advance() noexcept { w = (w + 1 == len) ? 0 : w + 1; }
};

// Where a read of delay d lands: the whole frames j and the fraction f.
struct Pos {
    std::size_t j;
    double f;
};

// None: nearest integer, ties away from zero. Linear and cubic: floor and
// fraction. A NaN delay lands on tap 0 with a NaN fraction (so the
// interpolating reads give NaN); d never exceeds M, so j fits.
template <Delay::Interp I>
Pos locate(double d) noexcept {
    if constexpr (I == Delay::Interp::None) {
        return {d > 0.0 ? static_cast<std::size_t>(std::round(d)) : std::size_t{0}, 0.0};
    } else {
        const double whole = std::floor(d);
        return {whole > 0.0 ? static_cast<std::size_t>(whole) : std::size_t{0}, d - whole};
    }
}

template <Delay::Interp I>
double read(const Ring& r, Pos pos) noexcept {
    if constexpr (I == Delay::Interp::None) {
        return r.tap(pos.j);
    } else if constexpr (I == Delay::Interp::Linear) {
        const double a = r.tap(pos.j);
        const double b = r.tap(pos.j + 1);
        return a + pos.f * (b - a);
    } else {
        // j >= 1 whenever d is a number (the cubic minimum delay is 1); a NaN
        // delay reads tap(L - 1) for tap(-1), which is the same ring slot.
        const double p = r.tap(pos.j == 0 ? r.len - 1 : pos.j - 1);
        const double y0 = r.tap(pos.j);
        const double y1 = r.tap(pos.j + 1);
        const double y2 = r.tap(pos.j + 2);
        const double c1 = (y1 - p) * 0.5;
        const double c2 = y1 * 2.0 + (-2.5 * y0 + p) - y2 * 0.5;
        const double c3 = (y2 - p) * 0.5 + (y0 - y1) * 1.5;
        const double f = pos.f;
        return ((c3 * f + c2) * f + c1) * f + y0;
    }
}

// Echo gain for a delay of `secs` so that echoes fall by 60 dB in
// |decay_s| seconds; negative decay times alternate the echoes' sign. A zero
// decay time gives no feedback; an infinite one gives +-1.
double feedback(double secs, float decay_s) noexcept {
    if (decay_s == 0.0f) return 0.0;
    const double decay = decay_s;
    const double fb = std::exp(kLn001 * secs / std::fabs(decay));
    return decay < 0.0 ? -fb : fb;
}

template <Delay::Interp I, Delay::Kind K>
void run(Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s, float* out, std::size_t n) noexcept {
    // The plain delay writes before it reads, so DelayN and DelayL may read
    // tap 0 (the current input); the others need a delay of at least 1 frame.
    constexpr double min_d = (K != Delay::Kind::Delay || I == Delay::Interp::Cubic) ? 1.0 : 0.0;
    const double max_d = static_cast<double>(r.len - kGuardSamples);
    const auto frames_of = [&](float t) noexcept {
        double d = static_cast<double>(t) * rate;  // a NaN delay passes the clamp
        if (d < min_d) d = min_d;
        if (d > max_d) d = max_d;
        return d;
    };

    const bool fixed_d = delay_s.single();
    double d = frames_of(delay_s[0]);
    Pos pos = locate<I>(d);

    if constexpr (K == Delay::Kind::Delay) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!fixed_d) {
                d = frames_of(delay_s[i]);
                pos = locate<I>(d);
            }
            r.data[r.w] = x[i];
            out[i] = static_cast<float>(read<I>(r, pos));
            r.advance();
        }
    } else {
        const bool fixed_fb = fixed_d && decay_s.single();
        double fb = fixed_fb ? feedback(d / rate, decay_s[0]) : 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!fixed_d) {
                d = frames_of(delay_s[i]);
                pos = locate<I>(d);
            }
            if (!fixed_fb) fb = feedback(d / rate, decay_s[i]);
            const double y = read<I>(r, pos);  // before this frame's write
            const double v = fb * y + static_cast<double>(x[i]);
            if constexpr (K == Delay::Kind::Comb)
                out[i] = static_cast<float>(y);
            else
                out[i] = static_cast<float>(y - fb * v);
            r.data[r.w] = static_cast<float>(v);
            r.advance();
        }
    }
}

template <Delay::Interp I>
void run_kind(Delay::Kind kind, Ring& r, double rate, Lane x, Lane delay_s, Lane decay_s, float* out,
              std::size_t n) noexcept {
    switch (kind) {
        case Delay::Kind::Delay:
            run<I, Delay::Kind::Delay>(r, rate, x, delay_s, decay_s, out, n);
            break;
        case Delay::Kind::Comb:
            run<I, Delay::Kind::Comb>(r, rate, x, delay_s, decay_s, out, n);
            break;
        case Delay::Kind::Allpass:
            run<I, Delay::Kind::Allpass>(r, rate, x, delay_s, decay_s, out, n);
            break;
    }
}

}  // namespace

std::size_t Delay::ring_length(float sample_rate_hz, std::optional<float> max_delay_s) noexcept {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    double max_s = max_delay_s ? static_cast<double>(*max_delay_s) : static_cast<double>(0.2f);
    if (!(max_s >= 0.0)) max_s = 0.0;  // negative or NaN
    const double e = std::ceil(static_cast<double>(sample_rate_hz) * max_s);
    std::size_t frames = 0;           // negative or NaN products count as 0
    if (e >= 18446744073709551616.0)  // 2^64: saturate
        frames = kMax;
    else if (e > 0.0)
        frames = static_cast<std::size_t>(e);
    const std::size_t guarded = frames > kMax - kGuardSamples ? kMax : frames + kGuardSamples;
    return std::max(guarded, kMinRing);
}

Delay::Delay(Interp interp, Kind kind, float sample_rate_hz, std::optional<float> max_delay_s)
    : interp_(interp), kind_(kind) {
    std::size_t len = ring_length(sample_rate_hz, max_delay_s);
    if (len <= kMaxRingSamples) {
        // Through the ordinary (throwing) operator new[], so that whatever
        // replaces the global allocator sees matching allocation and release.
        try {
            ring_ = std::make_unique<float[]>(len);  // zeroed
        } catch (const std::bad_alloc&) {
            ring_.reset();
        }
    }
    if (!ring_) {
        len = kMinRing;
        ring_ = std::make_unique<float[]>(len);
    }
    length_ = len;
}

void Delay::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    const double rate = ctx.rate;
    const Lane x = lane(inputs, 0, n, kZero);
    const Lane delay_s = lane(inputs, 1, n, kDelayTimeDefault);
    const Lane decay_s = kind_ == Kind::Delay ? Lane{&kOne, 0} : lane(inputs, 2, n, kOne);
    Ring r{ring_.get(), length_, write_};
    switch (interp_) {
        case Interp::None:
            run_kind<Interp::None>(kind_, r, rate, x, delay_s, decay_s, out.data(), n);
            break;
        case Interp::Linear:
            run_kind<Interp::Linear>(kind_, r, rate, x, delay_s, decay_s, out.data(), n);
            break;
        case Interp::Cubic:
            run_kind<Interp::Cubic>(kind_, r, rate, x, delay_s, decay_s, out.data(), n);
            break;
    }
    write_ = r.w;
}

}  // namespace tarnweave::dsp::delay

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::delay {

using namespace rows;

namespace {
constexpr InputDescriptor kDelayN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassN[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kDelayL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassL[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kDelayC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}};
constexpr InputDescriptor kCombC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kAllpassC[] = {{"signal", 0.0f}, {"delaytime", 0.2f}, {"decaytime", 1.0f}};
}  // namespace

using Interp = dsp::delay::Delay::Interp;
using Kind = dsp::delay::Delay::Kind;

// Every row builds the one delay line type; only interpolation and form differ.
constexpr std::array<UGenDescriptor, 9> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2),
     .name = "DelayN",
     .inputs = kDelayN,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::None, Kind::Delay>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "CombN",
     .inputs = kCombN,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::None, Kind::Comb>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassN",
     .inputs = kAllpassN,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::None, Kind::Allpass>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "DelayL",
     .inputs = kDelayL,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Linear, Kind::Delay>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "CombL",
     .inputs = kCombL,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Linear, Kind::Comb>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassL",
     .inputs = kAllpassL,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Linear, Kind::Allpass>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "DelayC",
     .inputs = kDelayC,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Cubic, Kind::Delay>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "CombC",
     .inputs = kCombC,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Cubic, Kind::Comb>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "AllpassC",
     .inputs = kAllpassC,
     .rates = kKrAr,
     .build = &dsp::delay::Delay::build<Interp::Cubic, Kind::Allpass>,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::delay

// The trigger family: pulses and holds driven by trigger inputs, flip-flops,
// counters and the stepper, timers, change detection, decays, silence
// detection and the node-control UGens (FreeSelf, PauseSelf, Done,
// FreeSelfWhenDone). The scalars SampleRate and Rand share this table but are
// built beside the noise generators.
//
// Every per-frame rule reads its inputs through a broadcast reader resolved
// once per call (a stride of 0 or 1), so no loop branches on input shapes.
// Numerics: trigger levels, thresholds and frame counts in f32 with each
// operation rounded in the written order; Timer/Sweep time and the decay
// filters in f64, stored to the f32 output at the end of each frame.
#include "src/dsp/trig.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "core/cpu.hpp"
#include "core/lanes.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "src/dsp/noise.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp {

namespace {

// ---- input reading ----------------------------------------------------------------

// Input defaults, used when a slot is absent or empty (the compiler always
// supplies every input, so this only guards against a malformed caller).
constexpr float kZero = 0.0f;
constexpr float kOne = 1.0f;
constexpr float kTwo = 2.0f;
constexpr float kSeven = 7.0f;
constexpr float kDur = 0.1f;
constexpr float kAttack = 0.01f;
constexpr float kAmp = 0.0001f;

// ---- conversions ------------------------------------------------------------------

// Truncation toward zero with saturation; NaN gives 0.
std::int64_t to_i64(float x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::int32_t to_i32(float x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (x < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

// A duration in seconds as frames at `rate`: trunc(seconds * rate + 0.5) in
// f32, at least 1.
std::int64_t frames_for(float seconds, float rate) noexcept {
    const float scaled = seconds * rate;
    const float rounded = scaled + 0.5f;
    return std::max<std::int64_t>(to_i64(rounded), 1);
}

// The shared trigger rule; a NaN on either side never fires.
inline bool fires(float prev, float cur) noexcept {
    return prev <= 0.0f && cur > 0.0f;
}

// Wrapping i64 arithmetic (signed overflow is undefined in C++).
inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Bit k set where lane k of a comparison's result is true.
template <class M>
unsigned lane_bits(M m) noexcept {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#else
    return (m[0] & 1u) | (m[1] & 2u) | (m[2] & 4u) | (m[3] & 8u);
#endif
}

}  // namespace

namespace trig {

std::size_t next_rise(const float* t, std::size_t i, std::size_t n, float prev) noexcept {
    if (i >= n) return n;
    if (fires(prev, t[i])) return i;
    std::size_t j = i + 1;
    const lanes::V4 zero = lanes::splat(0.0f);
    for (; j + 2 * lanes::kLanes <= n; j += 2 * lanes::kLanes) {
        const auto lo = (lanes::load(t + j - 1) <= zero) & (lanes::load(t + j) > zero);
        const auto hi = (lanes::load(t + j + 3) <= zero) & (lanes::load(t + j + 4) > zero);
        const unsigned bits = lane_bits(lo) | lane_bits(hi) << 4;
        if (bits != 0) return j + static_cast<std::size_t>(__builtin_ctz(bits));
    }
    for (; j < n; ++j)
        if (fires(t[j - 1], t[j])) return j;
    return n;
}

namespace {

// next_rise over a trigger input of either shape; a held one can rise at
// frame 0 only.
std::size_t rise_in(Lane t, std::size_t i, std::size_t n, float prev) noexcept {
    if (t.single()) return (i == 0 && n > 0 && fires(prev, t[0])) ? 0 : n;
    return next_rise(t.p, i, n, i == 0 ? prev : t.p[i - 1]);
}

}  // namespace

// ---- TrigPulse ----------------------------------------------------------------------

void TrigPulse::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane signal = lane(inputs, 0, n, kZero);
    const Lane dur = lane(inputs, 1, n, kDur);
    if (mode_ == Mode::Delay) {
        for (std::size_t i = 0; i < n; ++i) {
            float y = 0.0f;
            if (remaining_ > 0) {
                --remaining_;
                if (remaining_ == 0) y = 1.0f;
            }
            // Tested after the countdown, so a trigger on the frame a delay
            // expires starts the next one.
            const float x = signal[i];
            if (fires(prev_, x) && remaining_ <= 0) remaining_ = frames_for(dur[i], ctx.rate);
            prev_ = x;
            out[i] = y;
        }
        return;
    }
    // From rise to rise: the rest of the pulse, then zeros.
    const bool unit = mode_ == Mode::Unit;
    float* o = out.data();
    for (std::size_t i = 0; i < n;) {
        const std::size_t j = rise_in(signal, i, n, prev_);
        const std::size_t gap = j - i;
        const std::size_t held =
            remaining_ > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(gap)))
                           : 0;
        lanes::fill(o + i, level_, held);
        lanes::fill(o + i + held, 0.0f, gap - held);
        remaining_ -= static_cast<std::int64_t>(held);
        if (j == n) break;
        const float x = signal[j];
        level_ = unit ? 1.0f : x;
        remaining_ = frames_for(dur[j], ctx.rate) - 1;
        o[j] = level_;
        i = j + 1;
    }
    if (n > 0) prev_ = signal[n - 1];
}

// ---- Hold ---------------------------------------------------------------------------

void Hold::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane signal = lane(inputs, 0, n, kZero);
    const Lane trig = lane(inputs, 1, n, kZero);
    if (mode_ == Mode::OnTrigger) {
        // From rise to rise, holding the value captured at the last one.
        float* o = out.data();
        for (std::size_t i = 0; i < n;) {
            const std::size_t j = rise_in(trig, i, n, prev_trig_);
            lanes::fill(o + i, held_, j - i);
            if (j == n) break;
            held_ = signal[j];
            o[j] = held_;
            i = j + 1;
        }
        if (n > 0) prev_trig_ = trig[n - 1];
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const float t = trig[i];
            if (t > 0.0f) held_ = signal[i];
            prev_trig_ = t;
            out[i] = held_;
        }
    }
}

// ---- Schmidt ------------------------------------------------------------------------

void Schmidt::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane signal = lane(inputs, 0, n, kZero);
    const Lane lo = lane(inputs, 1, n, kZero);
    const Lane hi = lane(inputs, 2, n, kOne);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = signal[i];
        // Two tests in sequence: with lo above hi, a value between them that
        // drops the state to 0 raises it again on the same frame, so the
        // output holds steady instead of toggling every frame.
        if (state_ > 0.0f && x < lo[i]) state_ = 0.0f;
        if (state_ <= 0.0f && x > hi[i]) state_ = 1.0f;
        out[i] = state_;
    }
}

// ---- FlipFlop -----------------------------------------------------------------------

void FlipFlop::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane trig = lane(inputs, 0, n, kZero);
    if (mode_ == Mode::Toggle) {
        for (std::size_t i = 0; i < n; ++i) {
            const float t = trig[i];
            if (fires(prev_trig_, t)) state_ = 1.0f - state_;
            prev_trig_ = t;
            out[i] = state_;
        }
        return;
    }
    const Lane reset = lane(inputs, 1, n, kZero);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = trig[i];
        const float r = reset[i];
        if (fires(prev_trig_, t)) state_ = 1.0f;
        if (fires(prev_reset_, r)) state_ = 0.0f;  // after set: reset wins
        prev_trig_ = t;
        prev_reset_ = r;
        out[i] = state_;
    }
}

// ---- Counter ------------------------------------------------------------------------

void Counter::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane trig = lane(inputs, 0, n, kZero);
    if (mode_ == Mode::Count) {
        const Lane reset = lane(inputs, 1, n, kZero);
        for (std::size_t i = 0; i < n; ++i) {
            const float t = trig[i];
            const float r = reset[i];
            if (fires(prev_reset_, r)) {
                count_ = 0;
            } else if (fires(prev_trig_, t)) {
                count_ = wrapping_add(count_, 1);
            }
            prev_trig_ = t;
            prev_reset_ = r;
            out[i] = static_cast<float>(count_);
        }
        return;
    }
    const Lane div = lane(inputs, 1, n, kTwo);
    const Lane start = lane(inputs, 2, n, kZero);
    if (!started_) {
        const float first = start[0] + 0.5f;
        count_ = to_i64(std::floor(first));
        started_ = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const float t = trig[i];
        float y = 0.0f;
        if (fires(prev_trig_, t)) {
            count_ = wrapping_add(count_, 1);
            if (count_ >= std::max<std::int64_t>(to_i64(div[i]), 1)) {
                count_ = 0;
                y = 1.0f;
            }
        }
        prev_trig_ = t;
        out[i] = y;
    }
}

// ---- Stepper ------------------------------------------------------------------------

std::int64_t Stepper::wrap(std::int64_t v, std::int64_t min, std::int64_t max) noexcept {
    if (max < min) return min;
    const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
    if (span <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1) {
        const auto range = static_cast<std::int64_t>(span + 1);
        std::int64_t r = wrapping_sub(v, min) % range;
        if (r < 0) r += range;
        return wrapping_add(min, r);
    }
    // A range of 2^63 values or more does not fit the signed remainder: take
    // the offset from min modulo the range in unsigned arithmetic (a range of
    // all 2^64 values leaves v as it is).
    const std::uint64_t range = span + 1;  // 0 when the range is all of i64
    std::uint64_t offset = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(min);
    if (range != 0) offset %= range;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + offset);
}

void Stepper::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane trig = lane(inputs, 0, n, kZero);
    const Lane reset = lane(inputs, 1, n, kZero);
    const Lane lo = lane(inputs, 2, n, kZero);
    const Lane hi = lane(inputs, 3, n, kSeven);
    const Lane step = lane(inputs, 4, n, kOne);
    const Lane resetval = lane(inputs, 5, n, kZero);
    if (!started_) {
        value_ = wrap(to_i64(resetval[0]), to_i64(lo[0]), to_i64(hi[0]));
        started_ = true;
    }
    // Single-valued bounds and step are converted once per call.
    const std::int64_t min0 = to_i64(lo[0]);
    const std::int64_t max0 = to_i64(hi[0]);
    const std::int64_t step0 = to_i64(step[0]);
    for (std::size_t i = 0; i < n; ++i) {
        const float r = reset[i];
        const std::int64_t min = lo.single() ? min0 : to_i64(lo[i]);
        const std::int64_t max = hi.single() ? max0 : to_i64(hi[i]);
        if (fires(prev_reset_, r)) {
            // The trig input is neither tested nor remembered on a reset
            // frame: a trig still high on the next frame counts there.
            value_ = wrap(to_i64(resetval[i]), min, max);
        } else {
            const float t = trig[i];
            if (fires(prev_trig_, t)) {
                const std::int64_t by = step.single() ? step0 : to_i64(step[i]);
                value_ = wrap(wrapping_add(value_, by), min, max);
            }
            prev_trig_ = t;
        }
        prev_reset_ = r;
        out[i] = static_cast<float>(value_);
    }
}

// ---- Elapsed ------------------------------------------------------------------------

void Elapsed::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane trig = lane(inputs, 0, n, kZero);
    const Lane speed = lane(inputs, 1, n, kOne);
    const double frame_s = 1.0 / static_cast<double>(ctx.rate);
    const bool ramp = mode_ == Mode::Ramp;
    // The state in locals for the call, out of reach of the output stores.
    double elapsed = elapsed_;
    double prev_fraction = prev_fraction_;
    double period = period_;
    float prev_trig = prev_trig_;
    float* o = out.data();
    const auto step = [&](std::size_t i, double inc) {
        const float x = trig[i];
        // Not the shared rule: written as negations so that a NaN on either
        // side counts as a crossing.
        if (!(prev_trig > 0.0f) && !(x <= 0.0f)) {
            const float rise = x - prev_trig;
            float fraction = 0.0f;
            if (rise > 0.0f) {
                const float f = -prev_trig / rise;
                fraction = f > 1.0f ? 1.0f : (f > 0.0f ? f : 0.0f);  // a NaN lands on 0
            }
            const double frac = static_cast<double>(fraction);
            if (ramp) {
                elapsed = frac * inc;
            } else {
                period = elapsed + (frac - prev_fraction) * inc;
                prev_fraction = frac;
                elapsed = 0.0;
            }
        }
        o[i] = static_cast<float>(ramp ? elapsed : period);
        elapsed += inc;
        prev_trig = x;
    };
    const auto inc_at = [&](std::size_t i) {
        return ramp ? static_cast<double>(speed[i]) / static_cast<double>(ctx.rate) : frame_s;
    };
    if (!ramp || speed.single()) {
        // One increment for the whole call.
        const double inc = inc_at(0);
        for (std::size_t i = 0; i < n; ++i) step(i, inc);
    } else {
        for (std::size_t i = 0; i < n; ++i) step(i, inc_at(i));
    }
    elapsed_ = elapsed;
    prev_fraction_ = prev_fraction;
    period_ = period;
    prev_trig_ = prev_trig;
}

// ---- Changed ------------------------------------------------------------------------

void Changed::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane signal = lane(inputs, 0, n, kZero);
    const Lane threshold = lane(inputs, 1, n, kZero);
    std::size_t i = 0;
    if (!signal.single() && threshold.single() && n > 0) {
        // Each frame reads only its own value and the one before: after the
        // first frame, four frames at a time.
        const float* x = signal.p;
        const float th = threshold[0];
        out[0] = th < std::fabs((x[0] - prev_) * 0.5f) ? 1.0f : 0.0f;
        prev_ = x[0];
        using V4i = std::int32_t __attribute__((vector_size(16)));
        const V4i magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
        const lanes::V4 one = lanes::splat(1.0f);
        const lanes::V4 zero = lanes::splat(0.0f);
        for (i = 1; i + lanes::kLanes <= n; i += lanes::kLanes) {
            const lanes::V4 half = (lanes::load(x + i) - lanes::load(x + i - 1)) * lanes::splat(0.5f);
            const auto size = reinterpret_cast<lanes::V4>(reinterpret_cast<V4i>(half) & magnitude);
            lanes::store(out.data() + i, lanes::splat(th) < size ? one : zero);
        }
        if (i > 1) prev_ = x[i - 1];
    }
    for (; i < n; ++i) {
        const float x = signal[i];
        const float diff = x - prev_;
        const float half = diff * 0.5f;
        out[i] = threshold[i] < std::fabs(half) ? 1.0f : 0.0f;
        prev_ = x;
    }
}

// ---- Decay --------------------------------------------------------------------------

double Decay::coefficient(double rate, double time_s) noexcept {
    // NaN times count as not positive too, so a NaN input cannot poison the
    // filter state for the rest of the synth's life.
    if (!(rate > 0.0) || !(time_s > 0.0)) return 0.0;
    constexpr double kLn001 = -6.907755278982137;  // ln(0.001): 60 dB
    return std::exp(kLn001 / (rate * time_s));
}

namespace {

// The decays of up to 16 synths side by side for one call: lane k is synth
// k. Each lane runs exactly the single-synth recurrence (the same double
// operations in the same order); unused lanes decay zeros into a spare
// output.
constexpr std::size_t kDecayLanes = 16;
constexpr std::size_t kDecayRun = 64;

struct DecayLanes {
    alignas(64) double y1[kDecayLanes];
    alignas(64) double y2[kDecayLanes];
    alignas(64) double c1[kDecayLanes];  // decay
    alignas(64) double c2[kDecayLanes];  // attack (Decay2)
    const float* x[kDecayLanes];         // `frames` input values per lane
    float* out[kDecayLanes];
};

using D4 = double __attribute__((vector_size(32)));
using lanes::V4;

#define TW_TRIG_INLINE __attribute__((always_inline)) inline

// Loads as expressions: a function returning a wide vector would take an
// ABI the default target does not have.
#define TW_LOAD_D4(p)                     \
    __extension__({                       \
        D4 v_;                            \
        std::memcpy(&v_, (p), sizeof v_); \
        v_;                               \
    })

// Four lanes of four frames each become four frames of four lanes each, and back.
TW_TRIG_INLINE void transpose4(V4& a, V4& b, V4& c, V4& d) noexcept {
    const V4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const V4 t1 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const V4 t2 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const V4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
    b = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
    c = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    d = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

// G groups of four lanes; frames in runs of four, read and written per lane
// and turned in registers, then the rest frame by frame.
template <std::size_t G, bool kDouble>
TW_TRIG_INLINE void decay_lanes_body(DecayLanes& L, std::size_t frames) noexcept {
    D4 y1[G], y2[G], c1[G], c2[G];
    for (std::size_t g = 0; g < G; ++g) {
        y1[g] = TW_LOAD_D4(L.y1 + 4 * g);
        y2[g] = TW_LOAD_D4(L.y2 + 4 * g);
        c1[g] = TW_LOAD_D4(L.c1 + 4 * g);
        c2[g] = TW_LOAD_D4(L.c2 + 4 * g);
    }
    const auto step = [&](std::size_t g, V4 x4) __attribute__((always_inline)) {
        const D4 x = __builtin_convertvector(x4, D4);
        y1[g] = y1[g] * c1[g] + x;
        if constexpr (kDouble) {
            y2[g] = y2[g] * c2[g] + x;
            return __builtin_convertvector(y1[g] - y2[g], V4);
        } else {
            return __builtin_convertvector(y1[g], V4);
        }
    };
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        for (std::size_t g = 0; g < G; ++g) {
            const std::size_t k = 4 * g;
            V4 a = lanes::load(L.x[k] + i), b = lanes::load(L.x[k + 1] + i);
            V4 c = lanes::load(L.x[k + 2] + i), d = lanes::load(L.x[k + 3] + i);
            transpose4(a, b, c, d);
            a = step(g, a);
            b = step(g, b);
            c = step(g, c);
            d = step(g, d);
            transpose4(a, b, c, d);
            lanes::store(L.out[k] + i, a);
            lanes::store(L.out[k + 1] + i, b);
            lanes::store(L.out[k + 2] + i, c);
            lanes::store(L.out[k + 3] + i, d);
        }
    }
    for (; i < frames; ++i) {
        for (std::size_t g = 0; g < G; ++g) {
            const std::size_t k = 4 * g;
            const V4 y = step(g, V4{L.x[k][i], L.x[k + 1][i], L.x[k + 2][i], L.x[k + 3][i]});
            for (std::size_t q = 0; q < 4; ++q) L.out[k + q][i] = y[q];
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        std::memcpy(L.y1 + 4 * g, &y1[g], sizeof(D4));
        std::memcpy(L.y2 + 4 * g, &y2[g], sizeof(D4));
    }
}

template <std::size_t G, bool kDouble>
void decay_lanes_portable(DecayLanes& L, std::size_t frames) noexcept {
    decay_lanes_body<G, kDouble>(L, frames);
}

#if defined(__x86_64__)
template <std::size_t G, bool kDouble>
__attribute__((target("avx2"))) void decay_lanes_avx2(DecayLanes& L, std::size_t frames) noexcept {
    decay_lanes_body<G, kDouble>(L, frames);
}
const bool kDecayAvx2 = cpu::avx2();
#endif

template <std::size_t G, bool kDouble>
void decay_lanes(DecayLanes& L, std::size_t frames) noexcept {
#if defined(__x86_64__)
    if (kDecayAvx2) return decay_lanes_avx2<G, kDouble>(L, frames);
#endif
    decay_lanes_portable<G, kDouble>(L, frames);
}

template <bool kDouble>
void decay_groups(DecayLanes& L, std::size_t n, std::size_t frames) noexcept {
    switch ((n + 3) / 4) {
        case 1:
            return decay_lanes<1, kDouble>(L, frames);
        case 2:
            return decay_lanes<2, kDouble>(L, frames);
        case 3:
            return decay_lanes<3, kDouble>(L, frames);
        default:
            return decay_lanes<4, kDouble>(L, frames);
    }
}

}  // namespace

void Decay::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const double rate = static_cast<double>(ctx.rate);
    const Lane signal = lane(inputs, 0, n, kZero);
    // The filter state lives in locals for the call: the loop-carried chain
    // is then one multiply and one add per frame.
    double y1 = y1_;
    double y2 = y2_;
    if (mode_ == Mode::Single) {
        const Lane decay = lane(inputs, 1, n, kOne);
        if (decay.single()) {
            const double c = decay_.get(rate, decay[0]);
            for (std::size_t i = 0; i < n; ++i) {
                y1 = y1 * c + static_cast<double>(signal[i]);
                out[i] = static_cast<float>(y1);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const double c = decay_.get(rate, decay[i]);
                y1 = y1 * c + static_cast<double>(signal[i]);
                out[i] = static_cast<float>(y1);
            }
        }
    } else {
        const Lane attack = lane(inputs, 1, n, kAttack);
        const Lane decay = lane(inputs, 2, n, kOne);
        if (attack.single() && decay.single()) {
            const double ca = attack_.get(rate, attack[0]);
            const double cd = decay_.get(rate, decay[0]);
            for (std::size_t i = 0; i < n; ++i) {
                const double x = static_cast<double>(signal[i]);
                y1 = y1 * cd + x;
                y2 = y2 * ca + x;
                out[i] = static_cast<float>(y1 - y2);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const double x = static_cast<double>(signal[i]);
                y1 = y1 * decay_.get(rate, decay[i]) + x;
                y2 = y2 * attack_.get(rate, attack[i]) + x;
                out[i] = static_cast<float>(y1 - y2);
            }
        }
    }
    y1_ = y1;
    y2_ = y2;
}

bool Decay::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                          const ProcessCtx& ctx) noexcept {
    const std::size_t frames = outs[0].size();
    if (n == 0 || n > kDecayLanes || frames > kDecayRun) return false;
    const Mode mode = static_cast<Decay*>(ugens[0])->mode_;
    const bool two = mode == Mode::Double;
    for (std::size_t k = 0; k < n; ++k) {
        if (static_cast<Decay*>(ugens[k])->mode_ != mode || outs[k].size() != frames) return false;
        if (!lane(inputs[k], 1, frames, two ? kAttack : kOne).single()) return false;
        if (two && !lane(inputs[k], 2, frames, kOne).single()) return false;
    }
    const double rate = static_cast<double>(ctx.rate);
    // Held signals are spread over a run of their own; the spare lanes read
    // zeros and write into a scratch run.
    alignas(64) float held[kDecayLanes][kDecayRun];
    alignas(64) static constexpr float kZeros[kDecayRun] = {};
    alignas(64) float spare[kDecayRun];
    DecayLanes L;
    for (std::size_t k = 0; k < n; ++k) {
        auto& d = *static_cast<Decay*>(ugens[k]);
        if (two) {
            L.c2[k] = d.attack_.get(rate, lane(inputs[k], 1, frames, kAttack)[0]);
            L.c1[k] = d.decay_.get(rate, lane(inputs[k], 2, frames, kOne)[0]);
        } else {
            L.c1[k] = d.decay_.get(rate, lane(inputs[k], 1, frames, kOne)[0]);
            L.c2[k] = 0.0;
        }
        L.y1[k] = d.y1_;
        L.y2[k] = d.y2_;
        const Lane x = lane(inputs[k], 0, frames, kZero);
        if (x.single()) {
            lanes::fill(held[k], x[0], frames);
            L.x[k] = held[k];
        } else {
            L.x[k] = x.p;
        }
        L.out[k] = outs[k].data();
    }
    for (std::size_t k = n; k < kDecayLanes; ++k) {
        L.y1[k] = L.y2[k] = L.c1[k] = L.c2[k] = 0.0;
        L.x[k] = kZeros;
        L.out[k] = spare;
    }
    if (two) {
        decay_groups<true>(L, n, frames);
    } else {
        decay_groups<false>(L, n, frames);
    }
    for (std::size_t k = 0; k < n; ++k) {
        auto& d = *static_cast<Decay*>(ugens[k]);
        d.y1_ = L.y1[k];
        if (two) d.y2_ = L.y2[k];
    }
    return true;
}

// ---- DetectSilence ------------------------------------------------------------------

void DetectSilence::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane signal = lane(inputs, 0, n, kZero);
    const Lane amp = lane(inputs, 1, n, kAmp);
    const Lane time = lane(inputs, 2, n, kDur);
    const Lane action = lane(inputs, 3, n, kZero);
    const std::int32_t code = to_i32(action[0]);
    code_ = (code >= 1 && code <= 15) ? static_cast<std::uint8_t>(code) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(signal[i]) > amp[i]) {
            silent_frames_ = 0;
            done_ = false;
            out[i] = 0.0f;
        } else {
            if (silent_frames_ < std::numeric_limits<std::int64_t>::max()) ++silent_frames_;
            done_ = silent_frames_ >= frames_for(time[i], ctx.rate);
            out[i] = done_ ? 1.0f : 0.0f;
        }
    }
}

}  // namespace trig

// ---- node control -------------------------------------------------------------------

namespace nodectl {

void SelfControl::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    const Lane signal = lane(inputs, 0, n, kZero);
    bool active = false;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = signal[i];
        out[i] = x;
        active = active || x > 0.0f;
    }
    active_ = active;
}

void WhenDone::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (mode_ == Mode::Report) {
        std::fill(out.begin(), out.end(), source_done_ ? 1.0f : 0.0f);
        return;
    }
    const Lane source = lane(inputs, 0, n, kZero);
    for (std::size_t i = 0; i < n; ++i) out[i] = source[i];
}

}  // namespace nodectl

}  // namespace tarnweave::dsp

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::trig {

using namespace rows;

namespace {

// One constructor per row: the type, with its mode fixed at compile time.
template <class T, auto... Args>
std::unique_ptr<UGen> build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<T>(Args...);
}

using dsp::nodectl::SelfControl;
using dsp::nodectl::WhenDone;
using dsp::trig::Counter;
using dsp::trig::Decay;
using dsp::trig::Elapsed;
using dsp::trig::FlipFlop;
using dsp::trig::Hold;
using dsp::trig::TrigPulse;

constexpr InputDescriptor kTrig[] = {{"signal", 0.0f}, {"dur", 0.1f}};
constexpr InputDescriptor kTrig1[] = {{"signal", 0.0f}, {"dur", 0.1f}};
constexpr InputDescriptor kTDelay[] = {{"signal", 0.0f}, {"dur", 0.1f}};
constexpr InputDescriptor kLatch[] = {{"signal", 0.0f}, {"trig", 0.0f}};
constexpr InputDescriptor kGate[] = {{"signal", 0.0f}, {"trig", 0.0f}};
constexpr InputDescriptor kSchmidt[] = {{"signal", 0.0f}, {"lo", 0.0f}, {"hi", 1.0f}};
constexpr InputDescriptor kToggleFf[] = {{"trig", 0.0f}};
constexpr InputDescriptor kSetResetFf[] = {{"trig", 0.0f}, {"reset", 0.0f}};
constexpr InputDescriptor kPulseCount[] = {{"trig", 0.0f}, {"reset", 0.0f}};
constexpr InputDescriptor kPulseDivider[] = {{"trig", 0.0f}, {"div", 2.0f}, {"start", 0.0f}};
constexpr InputDescriptor kStepper[] = {{"trig", 0.0f}, {"reset", 0.0f}, {"min", 0.0f},
                                        {"max", 7.0f},  {"step", 1.0f},  {"resetval", 0.0f}};
constexpr InputDescriptor kTimer[] = {{"trig", 0.0f}};
constexpr InputDescriptor kSweep[] = {{"trig", 0.0f}, {"rate", 1.0f}};
constexpr InputDescriptor kChanged[] = {{"signal", 0.0f}, {"threshold", 0.0f}};
constexpr InputDescriptor kDecay[] = {{"signal", 0.0f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kDecay2[] = {{"signal", 0.0f}, {"attacktime", 0.01f}, {"decaytime", 1.0f}};
constexpr InputDescriptor kDetectSilence[] = {
    {"signal", 0.0f}, {"amp", 0.0001f}, {"time", 0.1f}, {"done_action", 0.0f}};
constexpr InputDescriptor kFreeSelf[] = {{"signal", 0.0f}};
constexpr InputDescriptor kPauseSelf[] = {{"signal", 0.0f}};
constexpr InputDescriptor kDone[] = {{"source", 0.0f}};
constexpr InputDescriptor kFreeSelfWhenDone[] = {{"source", 0.0f}};
constexpr InputDescriptor kRand[] = {{"lo", 0.0f}, {"hi", 1.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 23> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2),
     .name = "Trig",
     .inputs = kTrig,
     .rates = kKrAr,
     .build = &build<TrigPulse, TrigPulse::Mode::Sample>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Trig1",
     .inputs = kTrig1,
     .rates = kKrAr,
     .build = &build<TrigPulse, TrigPulse::Mode::Unit>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "TDelay",
     .inputs = kTDelay,
     .rates = kKrAr,
     .build = &build<TrigPulse, TrigPulse::Mode::Delay>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Latch",
     .inputs = kLatch,
     .rates = kKrAr,
     .build = &build<Hold, Hold::Mode::OnTrigger>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Gate",
     .inputs = kGate,
     .rates = kKrAr,
     .build = &build<Hold, Hold::Mode::WhileOpen>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "Schmidt",
     .inputs = kSchmidt,
     .rates = kKrAr,
     .build = &build<dsp::trig::Schmidt>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "ToggleFF",
     .inputs = kToggleFf,
     .rates = kKrAr,
     .build = &build<FlipFlop, FlipFlop::Mode::Toggle>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "SetResetFF",
     .inputs = kSetResetFf,
     .rates = kKrAr,
     .build = &build<FlipFlop, FlipFlop::Mode::SetReset>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "PulseCount",
     .inputs = kPulseCount,
     .rates = kKrAr,
     .build = &build<Counter, Counter::Mode::Count>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "PulseDivider",
     .inputs = kPulseDivider,
     .rates = kKrAr,
     .build = &build<Counter, Counter::Mode::Divide>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(6),
     .name = "Stepper",
     .inputs = kStepper,
     .rates = kKrAr,
     .build = &build<dsp::trig::Stepper>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "Timer",
     .inputs = kTimer,
     .rates = kKrAr,
     .build = &build<Elapsed, Elapsed::Mode::Period>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Sweep",
     .inputs = kSweep,
     .rates = kKrAr,
     .build = &build<Elapsed, Elapsed::Mode::Ramp>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Changed",
     .inputs = kChanged,
     .rates = kKrAr,
     .build = &build<dsp::trig::Changed>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Decay",
     .inputs = kDecay,
     .rates = kKrAr,
     .build = &build<Decay, Decay::Mode::Single>,
     .default_rate = UGenRate::Ar,
     .batch = &Decay::process_batch},
    {.arity = exact(3),
     .name = "Decay2",
     .inputs = kDecay2,
     .rates = kKrAr,
     .build = &build<Decay, Decay::Mode::Double>,
     .default_rate = UGenRate::Ar,
     .batch = &Decay::process_batch},
    {.arity = exact(4),
     .name = "DetectSilence",
     .inputs = kDetectSilence,
     .rates = kKrAr,
     .build = &build<dsp::trig::DetectSilence>,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "FreeSelf",
     .inputs = kFreeSelf,
     .rates = kKrAr,
     .build = &build<SelfControl, std::uint8_t{2}>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "PauseSelf",
     .inputs = kPauseSelf,
     .rates = kKrAr,
     .build = &build<SelfControl, std::uint8_t{1}>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "Done",
     .inputs = kDone,
     .rates = kKrAr,
     .build = &build<WhenDone, WhenDone::Mode::Report>,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::DoneQuery},
    {.arity = exact(1),
     .name = "FreeSelfWhenDone",
     .inputs = kFreeSelfWhenDone,
     .rates = kKrAr,
     .build = &build<WhenDone, WhenDone::Mode::FreeWhenDone>,
     .default_rate = UGenRate::Ar,
     .kind = UGenKind::DoneQuery},
    // SampleRate and Rand: classes live with the noise generators (noise.hpp).
    {.arity = exact(0),
     .name = "SampleRate",
     .inputs = {},
     .rates = kIrKr,
     .build = &dsp::scalar::SampleRate::build,
     .default_rate = UGenRate::Ir},
    {.arity = exact(2),
     .name = "Rand",
     .inputs = kRand,
     .rates = kIr,
     .build = &dsp::scalar::Rand::build,
     .default_rate = UGenRate::Ir},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::trig

// The envelope family: the breakpoint envelope generator (EnvGen, its
// segments given as trailing inputs) and the linear and exponential ramps
// (Line, XLine). All three finish and can be watched.
//
// Line and XLine: a counted ramp held in double precision. The value starts
// at `start` and moves by a fixed increment (or factor) per frame for n
// frames, then snaps to `end` exactly, so rounding of the steps never shows
// in the held value. XLine's geometric ramp cannot cross or touch zero, so
// levels nearer zero than 1e-5 are pushed out to ±1e-5 and a ramp between
// opposite signs falls back to a straight line.
//
// EnvGen: a segment-walking breakpoint envelope. Segment k runs
// dur_k = max(trunc(duration · time_scale · rate), 1) frames and draws
// envshape::shape_value from the level where it began to its target; the
// frame count that overshoots a segment carries into the next one, so
// segment boundaries stay on the frame grid even when durations change.
// The gate drives three events: an opening edge restarts at segment 0, a
// closing edge jumps to the release node, and while the gate is open the
// walk stops at the release node (sustain) or jumps back to the loop node.
#include "src/dsp/env.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu.hpp"
#include "core/envshape.hpp"
#include "core/envshape_kernel.hpp"
#include "core/lanes.hpp"
#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp {

namespace {

// ---- conversions: truncation toward zero with saturation, NaN giving 0 -------------

std::int32_t to_i32(float x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

std::int64_t to_i64(float x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Negative values and NaN give 0.
std::uint64_t to_u64(float x) noexcept {
    if (!(x > 0.0f)) return 0;
    if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// A done-action input as a code: 1 … 15, anything else 0.
std::uint8_t done_code(float x) noexcept {
    const std::int32_t code = to_i32(x);
    return code >= 1 && code <= 15 ? static_cast<std::uint8_t>(code) : 0;
}

// The number of leading input slices that can be read for `n` frames under
// the broadcast rule. The compiler only makes readable slices; a malformed
// call is treated as if its inputs ended at the first bad slice.
std::size_t readable_count(Inputs inputs, std::size_t n) noexcept {
    std::size_t k = 0;
    while (k < inputs.size() && (inputs[k].size() == 1 || (!inputs[k].empty() && inputs[k].size() >= n))) ++k;
    return k;
}

void silence(Output out) noexcept {
    std::fill(out.begin(), out.end(), 0.0f);
}

// n copies of `value`: sixteen floats a store where the processor has
// 512-bit vectors (picked once at load time), four otherwise.
void fill_base(float* out, std::size_t n, float value) noexcept {
    lanes::fill(out, value, n);
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void fill_avx512(float* out, std::size_t n, float value) noexcept {
    const __m512 v = _mm512_set1_ps(value);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, v);
    if (i < n) _mm512_mask_storeu_ps(out + i, static_cast<__mmask16>((1u << (n - i)) - 1u), v);
}
#endif

using FillFn = void (*)(float*, std::size_t, float) noexcept;

const FillFn kFill = [] {
#if defined(__x86_64__)
    if (cpu::avx512f()) return &fill_avx512;
#endif
    return &fill_base;
}();

}  // namespace

// ---- Line, XLine ----------------------------------------------------------------------

namespace line {

namespace {

// Levels nearer zero than this are pushed out to it (sign kept) for XLine.
constexpr double kMinMagnitude = 0.00001;

double away_from_zero(double x) noexcept {
    return std::fabs(x) < kMinMagnitude ? std::copysign(kMinMagnitude, x) : x;
}

constexpr std::size_t kStart = 0, kEnd = 1, kDur = 2, kDoneAction = 3, kInputCount = 4;

}  // namespace

std::unique_ptr<UGen> Line::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Line>(false);
}

std::unique_ptr<UGen> Line::build_exponential(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Line>(true);
}

void Line::start(const ProcessCtx& ctx, Inputs inputs) noexcept {
    const float start = inputs[kStart][0];
    const float end = inputs[kEnd][0];
    const float dur_s = inputs[kDur][0];
    const float frames = ctx.rate * dur_s;  // single-precision product, then truncated
    const std::int64_t n = std::max<std::int64_t>(to_i64(frames), 1);
    remaining_ = n;
    end_ = end;
    value_ = start;
    const double count = static_cast<double>(n);
    if (!exponential_) {
        step_ = (static_cast<double>(end) - static_cast<double>(start)) / count;
        return;
    }
    const double s = away_from_zero(start);
    const double e = away_from_zero(end);
    if ((s > 0.0 && e > 0.0) || (s < 0.0 && e < 0.0)) {
        multiplicative_ = true;
        value_ = s;
        step_ = std::pow(e / s, 1.0 / count);
    } else {
        step_ = (e - s) / count;  // opposite signs (or NaN): straight from start
    }
}

void Line::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    if (readable_count(inputs, n) < kInputCount) return silence(out);
    done_action_ = done_code(inputs[kDoneAction][0]);
    if (!started_) {
        start(ctx, inputs);
        started_ = true;
    }
    // The ramp part of this call, then the held end. Splitting the call
    // keeps the per-frame loop free of the countdown and mode tests.
    const std::size_t ramp =
        remaining_ <= 0
            ? 0
            : static_cast<std::size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(n)));
    double value = value_;
    const double step = step_;
    if (multiplicative_) {
        for (std::size_t i = 0; i < ramp; ++i) {
            out[i] = static_cast<float>(value);
            value = value * step;
        }
    } else {
        for (std::size_t i = 0; i < ramp; ++i) {
            out[i] = static_cast<float>(value);
            value = value + step;
        }
    }
    remaining_ -= static_cast<std::int64_t>(ramp);
    value_ = remaining_ == 0 ? end_ : value;  // the last step lands exactly on end
    if (ramp < n) {
        finished_ = true;  // frame `ramp` is the first one past the ramp
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(ramp), out.end(), static_cast<float>(end_));
    }
}

}  // namespace line

// ---- EnvGen ---------------------------------------------------------------------------

namespace envgen {

namespace {

constexpr std::size_t kGate = 0, kLevelScale = 1, kLevelBias = 2, kTimeScale = 3, kDoneAction = 4;
constexpr std::size_t kInitLevel = 5, kSegmentCount = 6, kReleaseNode = 7, kLoopNode = 8;
constexpr std::size_t kFixedInputs = 9;  // fewer than this: silence
constexpr std::size_t kSegmentInputs = 4;
// Offsets inside a segment's four inputs.
constexpr std::size_t kTarget = 0, kDuration = 1, kShape = 2, kCurve = 3;
// The longest run of frames computed together.
constexpr std::size_t kMaxRun = 64;

// The bits of the done-action, N, R and L inputs, by which EnvGen knows
// whether what it made of them still holds.
std::array<std::uint32_t, 4> node_bits(Inputs inputs) noexcept {
    return {std::bit_cast<std::uint32_t>(inputs[kDoneAction][0]),
            std::bit_cast<std::uint32_t>(inputs[kSegmentCount][0]),
            std::bit_cast<std::uint32_t>(inputs[kReleaseNode][0]),
            std::bit_cast<std::uint32_t>(inputs[kLoopNode][0])};
}

// True when frame `k`'s gate `g` after `p` opens or closes the envelope.
bool is_edge(float g, float p) noexcept {
    return (g > 0.0f && p <= 0.0f) || (g <= 0.0f && p > 0.0f);
}

// A segment's length in frames: duration · time_scale · rate in single
// precision, at least 1 (also for NaN), truncated.
std::uint64_t segment_frames(float duration, float time_scale, float rate) noexcept {
    const float scaled = duration * time_scale;
    float frames = scaled * rate;
    if (!(frames >= 1.0f)) frames = 1.0f;
    return to_u64(frames);
}

// readable_count for EnvGen's long input lists, without a branch per input
// (a loop exit that is mispredicted every call costs more than the scan).
std::size_t scan_readable(Inputs inputs, std::size_t n) noexcept {
    constexpr std::size_t kSpan = 64;
    const std::size_t m = std::min(inputs.size(), kSpan);
    std::uint64_t bad = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t size = inputs[k].size();
        bad |= static_cast<std::uint64_t>(size != 1 && (size == 0 || size < n)) << k;
    }
    if (bad != 0) return static_cast<std::size_t>(std::countr_zero(bad));
    return m + readable_count(inputs.subspan(m), n);
}

// The bits of what decides a held call's straight run of the segment whose
// inputs start at `base`: the first nine inputs but the initial level, the
// rate and the segment's four inputs.
constexpr std::size_t kKeyRate = 8;  // where the rate is in the key
[[gnu::always_inline]] inline std::array<std::uint32_t, 13> straight_key(Inputs inputs, std::size_t base,
                                                                         float rate) noexcept {
    const auto bits = [&](std::size_t k) { return std::bit_cast<std::uint32_t>(inputs[k][0]); };
    return {bits(kGate),          bits(kLevelScale),      bits(kLevelBias),
            bits(kTimeScale),     bits(kDoneAction),      bits(kSegmentCount),
            bits(kReleaseNode),   bits(kLoopNode),        std::bit_cast<std::uint32_t>(rate),
            bits(base + kTarget), bits(base + kDuration), bits(base + kShape),
            bits(base + kCurve)};
}

// True when `shape` with curvature `curve` draws the straight line.
bool draws_linear(std::int32_t shape, float curve) noexcept {
    if (shape == envshape::Curve) return std::fabs(curve) < 0.001f;
    return shape == envshape::Linear || shape < envshape::Step || shape > envshape::Hold;
}

// The first frame at or after i (≤ n) whose gate opens or closes the
// envelope, `prev` being the gate of frame i − 1; n when there is none. A
// held gate can only have an edge on the call's first frame.
std::size_t next_edge(InputSlice gate, float prev, std::size_t i, std::size_t n) noexcept {
    if (gate.size() == 1) return is_edge(gate[0], prev) ? i : n;
    for (std::size_t k = i; k < n; ++k) {
        if (is_edge(gate[k], prev)) return k;
        prev = gate[k];
    }
    return n;
}

}  // namespace

struct EnvGen::Layout {
    Inputs in;
    std::size_t count;       // readable inputs
    std::uint64_t segments;  // N
    std::uint64_t release;   // R, meaningful when has_release
    std::uint64_t loop;      // L, meaningful when has_loop
    bool has_release;
    bool has_loop;
    bool mapping_held;  // level_scale and level_bias single-valued
    bool all_held;      // every input single-valued

    // True when all four inputs of segment `stage` are present.
    [[nodiscard]] bool has_segment(std::uint64_t stage) const noexcept {
        return count >= kFixedInputs + kSegmentInputs && stage <= (count - kFixedInputs - kSegmentInputs) / 4;
    }
    [[nodiscard]] float segment(std::uint64_t stage, std::size_t field, std::size_t frame) const noexcept {
        return at(in[kFixedInputs + kSegmentInputs * static_cast<std::size_t>(stage) + field], frame);
    }
};

std::unique_ptr<UGen> EnvGen::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<EnvGen>();
}

float EnvGen::finish() noexcept {
    finished_ = true;
    done_code_ = done_action_;
    return level_;
}

float EnvGen::advance(const Layout& env, std::size_t frame, float rate) noexcept {
    // Within one frame every input is fixed, so two loop-backs in the same
    // frame are a whole cycle apart; the frames consumed between them tell
    // the cycle length, and the position is reduced modulo it instead of
    // walking the cycle again and again (a long-held position meeting a
    // small time_scale would otherwise cost one pass per cycle).
    bool wrapped = false;
    std::uint64_t consumed = 0;
    for (;;) {
        if (env.has_release && stage_ == env.release && !released_) {
            if (!env.has_loop) return level_;  // sustain: position stays where it is
            if (wrapped && consumed > 0) position_ %= consumed;
            wrapped = true;
            consumed = 0;
            stage_ = env.loop;
            if (stage_ >= env.segments) return finish();
            continue;
        }
        if (!env.has_segment(stage_)) return finish();
        const std::uint64_t dur =
            segment_frames(env.segment(stage_, kDuration, frame), at(env.in[kTimeScale], frame), rate);
        if (position_ < dur) {
            const float t = static_cast<float>(position_) / static_cast<float>(dur);
            const std::int32_t shape = to_i32(env.segment(stage_, kShape, frame));
            const float curve = env.segment(stage_, kCurve, frame);
            if (shape == envshape::Curve && std::bit_cast<std::uint32_t>(curve) != curve_bits_) {
                curve_bits_ = std::bit_cast<std::uint32_t>(curve);
                curve_den_ = envshape::curve_denominator(curve);
            }
            level_ = envshape::shape_value(shape, curve, curve_den_, segment_start_,
                                           env.segment(stage_, kTarget, frame), t);
            ++position_;
            return level_;
        }
        position_ -= dur;
        consumed += dur;
        segment_start_ = level_ = env.segment(stage_, kTarget, frame);
        ++stage_;
        if (stage_ >= env.segments) return finish();
    }
}

float EnvGen::step_frame(const Layout& env, std::size_t i, float rate) noexcept {
    const float g = at(env.in[kGate], i);
    float v;
    if (!started_ || (g > 0.0f && prev_gate_ <= 0.0f)) {
        const bool opening = g > 0.0f;  // the first frame opens only on an open gate
        started_ = true;
        released_ = !opening;
        finished_ = false;
        done_code_ = 0;
        segment_start_ = level_ = at(env.in[kInitLevel], i);
        if (opening) {
            stage_ = 0;
            position_ = 0;
        } else if (env.has_release) {
            // Closed from the very first frame: run the release from the
            // initial level. Without a release node the stage stays 0.
            stage_ = env.release;
            position_ = 0;
        }
        v = stage_ >= env.segments ? finish() : advance(env, i, rate);  // opening: N = 0 finishes
    } else if (g <= 0.0f && prev_gate_ > 0.0f) {
        if (finished_) {
            v = level_;
        } else {
            released_ = true;
            if (env.has_release) {
                segment_start_ = level_;
                stage_ = env.release;
                position_ = 0;
            }
            v = stage_ >= env.segments ? finish() : advance(env, i, rate);
        }
    } else if (finished_) {
        v = level_;
    } else {
        v = stage_ >= env.segments ? finish() : advance(env, i, rate);
    }
    prev_gate_ = g;
    return v;
}

inline bool EnvGen::holding(const Layout& env) const noexcept {
    return finished_ || (env.has_release && !env.has_loop && stage_ == env.release && !released_);
}

std::size_t EnvGen::emit_shaped(const Layout& env, std::size_t i, const float* t, std::size_t len,
                                Output out) noexcept {
    const std::size_t base = kFixedInputs + kSegmentInputs * static_cast<std::size_t>(stage_);
    const std::int32_t shape = to_i32(env.in[base + kShape][0]);
    const float curve = env.in[base + kCurve][0];
    if (shape == envshape::Curve && std::bit_cast<std::uint32_t>(curve) != curve_bits_) {
        curve_bits_ = std::bit_cast<std::uint32_t>(curve);
        curve_den_ = envshape::curve_denominator(curve);
    }
    float levels[kMaxRun];
    envshape::shape_values(shape, curve, curve_den_, segment_start_, env.in[base + kTarget][0], t, levels,
                           len);
    const InputSlice scale = env.in[kLevelScale];
    const InputSlice bias = env.in[kLevelBias];
    if (env.mapping_held) {
        const float b = bias[0];
        const float s = scale[0];
        for (std::size_t k = 0; k < len; ++k) out[i + k] = b + s * levels[k];
    } else {
        for (std::size_t k = 0; k < len; ++k) out[i + k] = at(bias, i + k) + at(scale, i + k) * levels[k];
    }
    position_ += len;
    level_ = levels[len - 1];
    return len;
}

std::size_t EnvGen::run_shaped(const Layout& env, std::size_t i, std::size_t len, std::uint64_t dur,
                               Output out) noexcept {
    float t[kMaxRun];
    envshape::fractions(position_, dur, t, len);
    return emit_shaped(env, i, t, len, out);
}

std::size_t EnvGen::run_scaled(const Layout& env, std::size_t i, std::size_t end, float rate,
                               Output out) noexcept {
    // time_scale per frame: the segment length may change every frame.
    const std::size_t base = kFixedInputs + kSegmentInputs * static_cast<std::size_t>(stage_);
    const float duration = env.in[base + kDuration][0];
    const InputSlice time_scale = env.in[kTimeScale];
    float t[kMaxRun];
    std::size_t len = 0;
    for (std::size_t k = i; k < end; ++k) {
        const std::uint64_t dur = segment_frames(duration, time_scale[k], rate);
        const std::uint64_t position = position_ + len;
        if (position >= dur) break;
        t[len++] = static_cast<float>(position) / static_cast<float>(dur);
    }
    return len == 0 ? 0 : emit_shaped(env, i, t, len, out);
}

template <bool kAllHeld>
inline std::size_t EnvGen::run_segment(const Layout& env, std::size_t i, std::size_t end, float rate,
                                       Output out) noexcept {
    // The conditions under which advance would emit from the current
    // segment on its first pass, for every frame of the run.
    if (stage_ >= env.segments || (env.has_release && stage_ == env.release && !released_) ||
        !env.has_segment(stage_))
        return 0;
    const std::size_t base = kFixedInputs + kSegmentInputs * static_cast<std::size_t>(stage_);
    const InputSlice* seg = env.in.data() + base;
    if (!kAllHeld && ((seg[kTarget].size() ^ 1) | (seg[kDuration].size() ^ 1) | (seg[kShape].size() ^ 1) |
                      (seg[kCurve].size() ^ 1)))
        return 0;
    const InputSlice time_scale = env.in[kTimeScale];
    if (!kAllHeld && time_scale.size() != 1) return run_scaled(env, i, end, rate, out);
    const std::uint64_t dur = segment_frames(seg[kDuration][0], time_scale[0], rate);
    if (position_ >= dur) return 0;
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(end - i, dur - position_));
    if ((kAllHeld || env.mapping_held) && draws_linear(to_i32(seg[kShape][0]), seg[kCurve][0])) {
        // The common grain case: straight to the output in one pass.
        double inv;
        if (kAllHeld || env.all_held) {
            // Remembered for the calls after this one (see straight_run),
            // the first call of an envelope included.
            if (!straight_.known || straight_.stage != stage_ || straight_.dur != dur) {
                straight_.stage = stage_;
                straight_.dur = dur;
                straight_.inv = envshape::reciprocal(dur);
            }
            straight_.key = straight_key(env.in, base, rate);
            straight_.inputs = env.in.size();
            straight_.released = released_;
            straight_.known = true;
            inv = straight_.inv;
        } else {
            inv = envshape::reciprocal(dur);
        }
        level_ = envshape::linear_run(segment_start_, seg[kTarget][0], position_, dur, inv,
                                      env.in[kLevelBias][0], env.in[kLevelScale][0], out.data() + i, len);
        position_ += len;
        return len;
    }
    return run_shaped(env, i, len, dur, out);
}

inline EnvGen::Layout EnvGen::read_layout(Inputs inputs, std::size_t count) noexcept {
    // The done code and the node numbers come from the bits of four inputs,
    // which rarely change: they are converted again only when one does.
    const std::array<std::uint32_t, 4> key = node_bits(inputs);
    if (!nodes_known_ || key != nodes_key_) {
        nodes_key_ = key;
        nodes_known_ = true;
        nodes_.done = done_code(inputs[kDoneAction][0]);
        nodes_.segments = to_u64(inputs[kSegmentCount][0]);
        const std::int32_t release = to_i32(inputs[kReleaseNode][0]);
        const std::int32_t loop = to_i32(inputs[kLoopNode][0]);
        nodes_.has_release = release >= 0 && static_cast<std::uint64_t>(release) < nodes_.segments;
        nodes_.has_loop = nodes_.has_release && loop >= 0 && loop < release;
        nodes_.release = nodes_.has_release ? static_cast<std::uint64_t>(release) : 0;
        nodes_.loop = nodes_.has_loop ? static_cast<std::uint64_t>(loop) : 0;
    }
    done_action_ = nodes_.done;
    done_code_ = finished_ ? done_action_ : 0;
    Layout env{};
    env.in = inputs;
    env.count = count;
    env.segments = nodes_.segments;
    env.has_release = nodes_.has_release;
    env.has_loop = nodes_.has_loop;
    env.release = nodes_.release;
    env.loop = nodes_.loop;
    env.mapping_held = inputs[kLevelScale].size() == 1 && inputs[kLevelBias].size() == 1;
    return env;
}

inline bool EnvGen::process_held(float rate, Inputs inputs, Output out) noexcept {
    const float g = inputs[kGate][0];
    if (!started_ || is_edge(g, prev_gate_)) return false;
    const Layout env = read_layout(inputs, inputs.size());
    const float bias = inputs[kLevelBias][0];
    const float scale = inputs[kLevelScale][0];
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n;) {
        if (holding(env)) {
            kFill(out.data() + i, n - i, bias + scale * level_);
            break;
        }
        const std::size_t len = run_segment<true>(env, i, std::min(n, i + kMaxRun), rate, out);
        if (len > 0) {
            i += len;
            continue;
        }
        const float v = step_frame(env, i, rate);
        out[i] = bias + scale * v;
        ++i;
    }
    prev_gate_ = g;
    return true;
}

inline bool EnvGen::straight_run(float rate, bool constant, Inputs inputs, Output out,
                                 StraightRun& run) noexcept {
    // The held path's conditions for one straight run through the call:
    // started, no gate edge, not finished, every input single-valued with
    // the same bits as when the run was worked out (so the same done-action
    // and nodes), the same stage and release state (so not at a sustain: a
    // gate that is neither open nor closed, NaN, has no edges), and the
    // segment lasting past the call.
    const std::size_t n = out.size();
    if (!straight_.known || stage_ != straight_.stage || released_ != straight_.released || finished_ ||
        !started_ || inputs.size() != straight_.inputs || n > kMaxRun || position_ >= straight_.dur ||
        straight_.dur - position_ < n)
        return false;
    const std::size_t base = kFixedInputs + kSegmentInputs * static_cast<std::size_t>(stage_);
    const float g = inputs[kGate][0];
    if (constant) {
        // The inputs are the ones the run was worked out from; only the
        // rate of the call is left to compare.
        if (std::bit_cast<std::uint32_t>(rate) != straight_.key[kKeyRate]) return false;
    } else {
        std::size_t wide = 0;
        for (const InputSlice& in : inputs) wide |= in.size() ^ 1;
        if (wide != 0 || straight_key(inputs, base, rate) != straight_.key || is_edge(g, prev_gate_))
            return false;
    }
    run = {segment_start_, inputs[base + kTarget][0], position_, inputs[kLevelBias][0],
           inputs[kLevelScale][0]};
    position_ += n;
    prev_gate_ = g;
    return true;
}

inline bool EnvGen::process_straight(float rate, bool constant, Inputs inputs, Output out) noexcept {
    StraightRun run;
    if (!straight_run(rate, constant, inputs, out, run)) return false;
    level_ = envshape::linear_run(run.start, run.end, run.position, straight_.dur, straight_.inv, run.bias,
                                  run.scale, out.data(), out.size());
    return true;
}

inline bool EnvGen::process_holding(Inputs inputs, Output out) noexcept {
    // While the level is held, a call reads only the gate (for an edge),
    // the level mapping, and the done-action and node inputs; the segment
    // inputs, time scale and initial level matter only once it moves again.
    const bool sustaining = nodes_.has_release && !nodes_.has_loop && stage_ == nodes_.release && !released_;
    if (!nodes_known_ || !started_ || !(finished_ || sustaining) || inputs.size() < kFixedInputs)
        return false;
    std::size_t wide = 0;
    for (std::size_t k = 0; k < kFixedInputs; ++k) wide |= inputs[k].size() ^ 1;
    if (wide != 0) return false;
    const std::array<std::uint32_t, 4> key = node_bits(inputs);
    const float g = inputs[kGate][0];
    if (key != nodes_key_ || is_edge(g, prev_gate_)) return false;
    kFill(out.data(), out.size(), inputs[kLevelBias][0] + inputs[kLevelScale][0] * level_);
    prev_gate_ = g;
    return true;
}

void EnvGen::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (out.empty() || process_straight(ctx.rate, ctx.constant_inputs, inputs, out)) return;
    process_other(ctx, inputs, out);
}

#if defined(__x86_64__)
// The batch with the straight runs' kernel inlined.
__attribute__((target("avx512f"))) bool EnvGen::process_batch_avx512(UGen* const* ugens, const Inputs* inputs,
                                                                     const Output* outs, std::size_t n,
                                                                     const ProcessCtx& ctx) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        auto* e = static_cast<EnvGen*>(ugens[k]);
        const Output out = outs[k];
        if (out.empty()) continue;
        StraightRun run;
        if (e->straight_run(ctx.rate, ctx.constant_inputs, inputs[k], out, run)) {
            const Straight& s = e->straight_;
            if (!envshape::kernel::linear_run_512(run.start, run.end, run.position, s.dur, s.inv, run.bias,
                                                  run.scale, out.data(), out.size(), e->level_))
                e->level_ = envshape::linear_run(run.start, run.end, run.position, s.dur, s.inv, run.bias,
                                                 run.scale, out.data(), out.size());
            continue;
        }
        e->process_other(ctx, inputs[k], out);
    }
    return true;
}

const bool kBatchAvx512 = cpu::avx512f();
#endif

bool EnvGen::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                           const ProcessCtx& ctx) noexcept {
#if defined(__x86_64__)
    if (kBatchAvx512) return process_batch_avx512(ugens, inputs, outs, n, ctx);
#endif
    for (std::size_t k = 0; k < n; ++k)
        static_cast<EnvGen*>(ugens[k])->EnvGen::process(ctx, inputs[k], outs[k]);
    return true;
}

void EnvGen::process_other(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (process_holding(inputs, out)) return;
    // Every input single-valued (constants and controls): the gate can only
    // open or close on the first frame, and no input needs a per-frame read.
    std::size_t wide = 0;
    for (const InputSlice& in : inputs) wide |= in.size() ^ 1;
    if (inputs.size() >= kFixedInputs && wide == 0 && process_held(ctx.rate, inputs, out)) return;
    const std::size_t count = scan_readable(inputs, n);
    if (count < kFixedInputs) return silence(out);

    Layout env = read_layout(inputs, count);
    env.all_held = wide == 0 && count == inputs.size();

    const InputSlice gate = inputs[kGate];
    const InputSlice scale = inputs[kLevelScale];
    const InputSlice bias = inputs[kLevelBias];
    const bool mapping_held = env.mapping_held;
    const float rate = ctx.rate;

    // The call is walked in runs: frames between gate edges where the level
    // is held, or where one segment goes on, are computed together with the
    // same per-frame formulas; everything else (edges, segment ends, loops,
    // per-frame segment inputs) takes the frame-by-frame path.
    std::size_t edge = 0;  // the first frame at or after i with a gate edge (valid while i <= edge)
    bool edge_known = false;
    for (std::size_t i = 0; i < n;) {
        if (!edge_known || i > edge) {
            edge_known = started_;
            edge = started_ ? next_edge(gate, prev_gate_, i, n) : i;
        }
        if (edge > i) {
            if (holding(env)) {
                // Every frame up to the edge emits the held level.
                if (mapping_held) {
                    kFill(out.data() + i, edge - i, bias[0] + scale[0] * level_);
                } else {
                    for (std::size_t k = i; k < edge; ++k) out[k] = at(bias, k) + at(scale, k) * level_;
                }
                prev_gate_ = at(gate, edge - 1);
                i = edge;
                continue;
            }
            const std::size_t len = run_segment<false>(env, i, std::min(edge, i + kMaxRun), rate, out);
            if (len > 0) {
                prev_gate_ = at(gate, i + len - 1);
                i += len;
                continue;
            }
        }
        const float v = step_frame(env, i, rate);
        out[i] = at(bias, i) + at(scale, i) * v;
        ++i;
    }
}

}  // namespace envgen

}  // namespace tarnweave::dsp

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::env {

using namespace rows;

namespace {
constexpr InputDescriptor kEnvGen[] = {
    {"gate", 1.0f}, {"level_scale", 1.0f}, {"level_bias", 0.0f}, {"time_scale", 1.0f}, {"done_action", 0.0f}};
constexpr InputDescriptor kLine[] = {{"start", 0.0f}, {"end", 1.0f}, {"dur", 1.0f}, {"done_action", 0.0f}};
constexpr InputDescriptor kXLine[] = {{"start", 0.01f}, {"end", 1.0f}, {"dur", 1.0f}, {"done_action", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 3> UGENS = std::to_array<UGenDescriptor>({
    {.arity = variadic(),
     .name = "EnvGen",
     .inputs = kEnvGen,
     .rates = kAr,
     .build = &dsp::envgen::EnvGen::build,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::envgen::EnvGen::process_batch},
    {.arity = exact(4),
     .name = "Line",
     .inputs = kLine,
     .rates = kKrAr,
     .build = &dsp::line::Line::build,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "XLine",
     .inputs = kXLine,
     .rates = kKrAr,
     .build = &dsp::line::Line::build_exponential,
     .has_done_flag = true,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::env

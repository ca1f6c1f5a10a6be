// The noise family: coloured noises (white, pink, brown, gray, clip),
// low-frequency held and interpolated noises (LFNoise0/1/2, LFClipNoise),
// random impulses (Dust, Dust2), the chaotic Crackle, and the scalars Rand and
// SampleRate (registered with the trigger family).
//
// Every random type but Crackle and Rand draws its generator state once, at
// construction, from the synth's SplitMix64 sequence (BuildCtx::draw_seed), so
// the n-th drawing UGen of a synth depends only on the synth's starting seed.
// Algorithms:
// - Pink noise is Voss-McCartney with 16 rows: the counter's trailing zeros
//   pick the one row to refresh, and a running sum replaces summing 16 rows.
// - LFNoise segments are m = rate / freq frames long; the quadratic mode picks
//   a curvature so the level reaches the midpoint of the previous target and
//   the new draw m frames later with a continuous slope.
// - Dust fires when a uniform draw u falls below p = density / rate and
//   outputs u / p rescaled, so the height itself is uniform.
// All per-frame work is constant; the only state is the fields of each type.
#include "src/dsp/noise.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp {

namespace {

constexpr float kDefaultFreq = 500.0f;
constexpr float kDefaultDensity = 1.0f;
constexpr float kDefaultChaos = 1.5f;
constexpr float kDefaultLo = 0.0f;
constexpr float kDefaultHi = 1.0f;

}  // namespace

namespace noise {

// ---- WhiteNoise, ClipNoise, GrayNoise, BrownNoise ------------------------------

std::unique_ptr<UGen> WhiteNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<WhiteNoise>(ctx.draw_seed());
}

void WhiteNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    for (float& o : out) o = rng_.next_signed();
}

std::unique_ptr<UGen> ClipNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<ClipNoise>(ctx.draw_seed());
}

void ClipNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    // Branch-free: a random bit mispredicts half the time.
    for (float& o : out) o = static_cast<float>(2 * static_cast<int>(rng_.next_bit()) - 1);
}

std::unique_ptr<UGen> GrayNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<GrayNoise>(ctx.draw_seed());
}

void GrayNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    // The flip is done on the unsigned pattern: bit 31 is the sign bit.
    auto acc = static_cast<std::uint32_t>(accumulator_);
    for (float& o : out) {
        acc ^= std::uint32_t{1} << (rng_.next_u64() & 31u);
        o = static_cast<float>(static_cast<std::int32_t>(acc)) * 0x1p-31f;
    }
    accumulator_ = static_cast<std::int32_t>(acc);
}

std::unique_ptr<UGen> BrownNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<BrownNoise>(ctx.draw_seed());
}

void BrownNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    double pos = position_;
    for (float& o : out) {
        pos += rng_.next_unit() * 0.25 - 0.125;
        // A step is at most 0.125, so one fold always lands back in [-1, 1].
        if (pos > 1.0) {
            pos = 2.0 - pos;
        } else if (pos < -1.0) {
            pos = -2.0 - pos;
        }
        o = static_cast<float>(pos);
    }
    position_ = pos;
}

// ---- PinkNoise -------------------------------------------------------------------

PinkNoise::PinkNoise(std::uint64_t state, std::uint32_t counter) noexcept : rng_(state), counter_(counter) {
    for (float& row : rows_) {
        row = static_cast<float>(rng_.next_unit());
        sum_ += row;
    }
}

std::unique_ptr<UGen> PinkNoise::build(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<PinkNoise>(ctx.draw_seed());
}

void PinkNoise::process(const ProcessCtx&, Inputs, Output out) noexcept {
    for (float& o : out) {
        const auto r = static_cast<float>(rng_.next_unit());
        ++counter_;  // wraps at 2^32; countr_zero(0) is 32, which selects row 0
        const unsigned k = static_cast<unsigned>(std::countr_zero(counter_)) & 15u;
        const float delta = r - rows_[k];
        sum_ = sum_ + delta;
        rows_[k] = r;
        const auto w = static_cast<float>(rng_.next_unit());
        const float total = w + sum_;
        const float scaled = total * 0.11764706f;  // the f32 nearest 2/17
        o = scaled - 1.0f;
    }
}

// ---- LfNoise ---------------------------------------------------------------------

std::unique_ptr<UGen> LfNoise::build_step(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<LfNoise>(ctx.draw_seed(), Mode::Step);
}
std::unique_ptr<UGen> LfNoise::build_clipped(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<LfNoise>(ctx.draw_seed(), Mode::ClippedStep);
}
std::unique_ptr<UGen> LfNoise::build_linear(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<LfNoise>(ctx.draw_seed(), Mode::Linear);
}
std::unique_ptr<UGen> LfNoise::build_quadratic(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<LfNoise>(ctx.draw_seed(), Mode::Quadratic);
}

std::int64_t LfNoise::segment_frames(float freq_hz, float rate) noexcept {
    float f = std::fabs(freq_hz);
    if (!(f >= 0.001f)) f = 0.001f;  // also catches NaN
    const float q = rate / f;
    // Truncation of anything below 3 (negative, NaN) gives 2 without
    // converting an out-of-range float.
    if (!(q >= 3.0f)) return 2;
    if (q > 9.223371e18f) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(q);
}

double LfNoise::draw() noexcept {
    if (mode_ == Mode::ClippedStep) return rng_.next_bit() ? 1.0 : -1.0;
    return rng_.next_unit() * 2.0 - 1.0;
}

void LfNoise::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!started_) {
        level_ = draw();
        target_ = draw();
        started_ = true;
    }
    const Lane freq = lane(inputs, 0, out.size(), kDefaultFreq);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (remaining_ <= 0) {
            const std::int64_t m = segment_frames(freq[i], ctx.rate);
            const auto md = static_cast<double>(m);
            const double o = draw();
            remaining_ = m - 1;
            switch (mode_) {
                case Mode::Step:
                case Mode::ClippedStep:
                    level_ = target_;
                    out[i] = static_cast<float>(level_);
                    target_ = o;
                    break;
                case Mode::Linear:
                    slope_ = (target_ - level_) / md;
                    out[i] = static_cast<float>(level_);
                    target_ = o;
                    level_ += slope_;
                    break;
                case Mode::Quadratic:
                    curvature_ = ((target_ + o) * 0.5 - level_ - slope_ * md) * 2.0 / (md * md + md);
                    out[i] = static_cast<float>(level_);
                    slope_ += curvature_;
                    target_ = o;
                    level_ += slope_;
                    break;
            }
        } else {
            --remaining_;
            out[i] = static_cast<float>(level_);
            if (mode_ == Mode::Quadratic) slope_ += curvature_;
            if (mode_ == Mode::Linear || mode_ == Mode::Quadratic) level_ += slope_;
        }
    }
}

// ---- Dust, Dust2 -----------------------------------------------------------------

std::unique_ptr<UGen> Dust::build_unipolar(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<Dust>(ctx.draw_seed(), false);
}
std::unique_ptr<UGen> Dust::build_bipolar(const UGenConfig&, BuildCtx& ctx) {
    return std::make_unique<Dust>(ctx.draw_seed(), true);
}

namespace {

// One Dust frame: u is drawn whether or not it fires. A NaN p never fires.
inline float dust_frame(NoiseRng& rng, double p, bool bipolar) noexcept {
    const double u = rng.next_unit();
    if (!(p > u)) return 0.0f;
    return static_cast<float>(bipolar ? 2.0 * u / p - 1.0 : u / p);
}

}  // namespace

void Dust::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const Lane density = lane(inputs, 0, out.size(), kDefaultDensity);
    const auto rate = static_cast<double>(ctx.rate);
    if (density.single()) {
        const double p = static_cast<double>(density[0]) / rate;
        for (float& o : out) o = dust_frame(rng_, p, bipolar_);
    } else {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = dust_frame(rng_, static_cast<double>(density[i]) / rate, bipolar_);
    }
}

// ---- Crackle ---------------------------------------------------------------------

std::unique_ptr<UGen> Crackle::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Crackle>();
}

void Crackle::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const Lane chaos = lane(inputs, 0, out.size(), kDefaultChaos);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double y0 = std::fabs(y1_ * static_cast<double>(chaos[i]) - y2_ - 0.05);
        out[i] = static_cast<float>(y0);
        y2_ = y1_;
        y1_ = y0;
    }
}

}  // namespace noise

// ---- scalar::Rand, scalar::SampleRate ---------------------------------------------

namespace scalar {

std::unique_ptr<UGen> Rand::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Rand>(rng::draw_process_seed());
}

void Rand::process(const ProcessCtx&, Inputs inputs, Output out) noexcept {
    const float lo = lane(inputs, 0, 1, kDefaultLo)[0];
    const float hi = lane(inputs, 1, 1, kDefaultHi)[0];
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng_.next_u64()));
    float g = static_cast<float>(low) * 0x1p-31f;
    g = g * 0.5f + 0.5f;
    g = std::min(std::max(g, 0.0f), 1.0f);
    const float span = hi - lo;
    const float scaled = span * g;
    const float value = scaled + lo;
    std::fill(out.begin(), out.end(), value);
}

std::unique_ptr<UGen> SampleRate::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<SampleRate>();
}

void SampleRate::process(const ProcessCtx& ctx, Inputs, Output out) noexcept {
    std::fill(out.begin(), out.end(), ctx.sample_rate);
}

}  // namespace scalar

}  // namespace tarnweave::dsp

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::noise {

using namespace rows;

namespace {
constexpr InputDescriptor kLfNoise0[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfNoise1[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfNoise2[] = {{"freq", 500.0f}};
constexpr InputDescriptor kLfClipNoise[] = {{"freq", 500.0f}};
constexpr InputDescriptor kDust[] = {{"density", 1.0f}};
constexpr InputDescriptor kDust2[] = {{"density", 1.0f}};
constexpr InputDescriptor kCrackle[] = {{"chaos", 1.5f}};
}  // namespace

constexpr std::array<UGenDescriptor, 11> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(0),
     .name = "PinkNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::PinkNoise::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(0),
     .name = "BrownNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::BrownNoise::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(0),
     .name = "GrayNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::GrayNoise::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(0),
     .name = "ClipNoise",
     .inputs = {},
     .rates = kKrAr,
     .build = &dsp::noise::ClipNoise::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LFNoise0",
     .inputs = kLfNoise0,
     .rates = kKrAr,
     .build = &dsp::noise::LfNoise::build_step,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LFNoise1",
     .inputs = kLfNoise1,
     .rates = kKrAr,
     .build = &dsp::noise::LfNoise::build_linear,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LFNoise2",
     .inputs = kLfNoise2,
     .rates = kKrAr,
     .build = &dsp::noise::LfNoise::build_quadratic,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "LFClipNoise",
     .inputs = kLfClipNoise,
     .rates = kKrAr,
     .build = &dsp::noise::LfNoise::build_clipped,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "Dust",
     .inputs = kDust,
     .rates = kKrAr,
     .build = &dsp::noise::Dust::build_unipolar,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "Dust2",
     .inputs = kDust2,
     .rates = kKrAr,
     .build = &dsp::noise::Dust::build_bipolar,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "Crackle",
     .inputs = kCrackle,
     .rates = kKrAr,
     .build = &dsp::noise::Crackle::build,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::noise

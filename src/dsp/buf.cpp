// The buffer family: buffer players and readers (PlayBuf, BufRd), the
// wavetable oscillators (Osc, OscN, VOsc), the waveshaper (Shaper) and the
// buffer information UGens (BufSampleRate, BufRateScale, BufFrames,
// BufChannels, BufDur).
//
// Numerics. Buffer positions (PlayBuf, BufRd) are frames in double precision;
// the interpolation fraction is rounded to f32 once and the blend
// b·x + (1 − x)·a is single precision in that order. The oscillators keep
// their phase in cycles in double precision and wrap it with fmod only when it
// leaves [0, 1); a table is read as t[2k] + (f + 1)·t[2k+1] in single
// precision (the wavetable layout of src/dsp/wavetable.hpp), which is the
// linear interpolation between points k and k + 1 at one multiply and one add.
//
// Bad numbers. Buffer numbers and channels are clamped to at least 0 (NaN is
// 0) and truncated with saturation, so -1 reads buffer 0. A non-finite rate or
// frequency holds the phase instead of poisoning it for good, a non-finite
// phase input offsets nothing, and a non-finite buffer position reads frame 0.
// A buffer position wrapped into [0, frames) is folded back to 0 when adding
// the frames to a tiny negative remainder rounds it up to the frames
// themselves (one past the end, which would read silence). With these rules no
// input makes a reader emit NaN except Shaper, whose NaN signal passes through.
#include "src/dsp/buf.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kMaxIndex = std::numeric_limits<std::size_t>::max();

void zero(Output out) noexcept {
    std::fill(out.begin(), out.end(), 0.0f);
}

// The compiler guarantees the declared inputs, each of one value or at least
// one per output element; anything else renders silence rather than reading
// out of bounds.
bool usable(Inputs inputs, std::size_t needed, std::size_t n) noexcept {
    if (inputs.size() < needed) return false;
    for (std::size_t i = 0; i < needed; ++i) {
        const std::size_t len = inputs[i].size();
        if (len == 0 || (len != 1 && len < n)) return false;
    }
    return true;
}

// max(v, 0) truncated to an unsigned index, saturating; NaN gives 0.
std::size_t to_index(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return kMaxIndex;
    return static_cast<std::size_t>(v);
}

// p modulo len into [0, len). A tiny negative p plus len can round to len
// itself, which is the position 0 of the next cycle.
double wrap(double p, double len) noexcept {
    double r = std::fmod(p, len);
    if (r < 0.0) r += len;
    return r >= len ? 0.0 : r;
}

// ---- buffer frames ------------------------------------------------------------------

// One channel of one buffer, read at frame positions.
struct ChannelReader {
    const Buffer& b;
    std::size_t chan;

    float sample(std::size_t f) const noexcept {
        return f < b.frames && chan < b.channels ? b.samples[f * b.channels + chan] : 0.0f;
    }

    // Linear interpolation at p >= 0 between frame i = trunc(p) and its
    // successor, which wraps to frame 0 when looping and repeats frame i
    // otherwise.
    float interpolate(double p, bool loop) const noexcept {
        const std::size_t i = to_index(p);
        const std::size_t j = i < b.frames && i + 1 < b.frames ? i + 1 : (loop ? 0 : i);
        const float x = static_cast<float>(p - static_cast<double>(i));
        const float a = sample(i);
        const float c = sample(j);
        return c * x + (1.0f - x) * a;
    }
};

// ---- wavetables -----------------------------------------------------------------------

// Reads a table of `points` points (2·points floats) at the unwrapped, finite
// phase x in cycles. points >= 1.
float table_read(const float* t, std::size_t points, double x) noexcept {
    if (!(x >= 0.0 && x < 1.0)) {
        x = std::fmod(x, 1.0);
        if (x < 0.0) x += 1.0;
    }
    const double pos = x * static_cast<double>(points);
    const std::size_t k = std::min(to_index(std::floor(pos)), points - 1);
    const float f = static_cast<float>(pos - static_cast<double>(k));
    return t[2 * k] + (f + 1.0f) * t[2 * k + 1];
}

// The running phase after one increment, wrapped into [0, 1) when it leaves
// it. A non-finite increment (NaN or infinite freq, or a rate of 0) holds it.
double advance(double phase, double inc) noexcept {
    if (!std::isfinite(inc)) return phase;
    phase += inc;
    if (phase >= 1.0 || phase < 0.0) {
        phase = std::fmod(phase, 1.0);
        if (phase < 0.0) phase += 1.0;
    }
    return phase;
}

// The per-frame phase increment (freq / rate) and lookup offset (phase input
// in cycles) of the wavetable oscillators. A single-valued input is converted
// once per call; the double operations are the same either way, so the bits
// do not depend on the input's shape.
class PhaseDrive {
  public:
    PhaseDrive(InputSlice freq, InputSlice phase_in, float rate) noexcept
        : freq_(freq),
          phase_in_(phase_in),
          rate_(static_cast<double>(rate)),
          inc0_(increment_of(freq[0])),
          offset0_(offset_of(phase_in[0])) {}

    double increment(std::size_t i) const noexcept {
        return freq_.size() == 1 ? inc0_ : increment_of(freq_[i]);
    }

    // The lookup position of frame i at the running phase. A non-finite phase
    // input offsets nothing, so the position is always finite.
    double lookup(std::size_t i, double phase) const noexcept {
        return (phase_in_.size() == 1 ? offset0_ : offset_of(phase_in_[i])) + phase;
    }

  private:
    double increment_of(float freq) const noexcept { return static_cast<double>(freq) / rate_; }
    static double offset_of(float radians) noexcept {
        return std::isfinite(radians) ? static_cast<double>(radians) / kTwoPi : 0.0;
    }

    InputSlice freq_;
    InputSlice phase_in_;
    double rate_;
    double inc0_;
    double offset0_;
};

// The wavetable of a slot, or 0 when the slot is missing or holds fewer than
// two samples (no whole point).
float slot_read(const ProcessCtx& ctx, std::size_t slot, double x) noexcept {
    const Buffer* b = ctx.buffer(slot);
    if (b == nullptr || b->samples.size() < 2) return 0.0f;
    return table_read(b->samples.data(), b->samples.size() / 2, x);
}

}  // namespace

// ---- PlayBuf ------------------------------------------------------------------------

namespace buf {

std::unique_ptr<UGen> PlayBuf::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<PlayBuf>();
}

void PlayBuf::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 4, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr) return zero(out);  // phase and flag wait for a buffer
    const ChannelReader reader{*b, to_index(inputs[1][0])};
    const InputSlice rate = inputs[2];
    const bool loop = inputs[3][0] != 0.0f;  // NaN counts as on
    const double frames = static_cast<double>(b->frames);

    for (std::size_t k = 0; k < out.size(); ++k) {
        if (finished_ || phase_ >= frames || phase_ < 0.0) {
            if (!loop || b->frames == 0) {
                finished_ = true;
                out[k] = 0.0f;
                continue;
            }
            phase_ = wrap(phase_, frames);
            finished_ = false;
        }
        out[k] = reader.interpolate(phase_, loop);
        const double r = static_cast<double>(at(rate, k));
        if (std::isfinite(r)) phase_ += r;
    }
}

// ---- BufRd -------------------------------------------------------------------------

std::unique_ptr<UGen> BufRd::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<BufRd>();
}

void BufRd::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 4, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr || b->frames == 0) return zero(out);
    const ChannelReader reader{*b, to_index(inputs[1][0])};
    const InputSlice phase = inputs[2];
    const bool loop = inputs[3][0] != 0.0f;
    const double frames = static_cast<double>(b->frames);
    const double last = frames - 1.0;

    for (std::size_t k = 0; k < out.size(); ++k) {
        double p = static_cast<double>(at(phase, k));
        p = loop ? wrap(p, frames) : std::clamp(p, 0.0, last);
        if (std::isnan(p)) p = 0.0;
        out[k] = reader.interpolate(p, loop);
    }
}

// ---- BufInfo ------------------------------------------------------------------------

void BufInfo::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (inputs.empty() || inputs[0].empty()) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    float v = 0.0f;
    if (b != nullptr) {
        const float buffer_rate = static_cast<float>(b->sample_rate);
        switch (mode_) {
            case Mode::SampleRate:
                v = buffer_rate;
                break;
            case Mode::RateScale:
                v = ctx.sample_rate > 0.0f ? buffer_rate / ctx.sample_rate : 0.0f;
                break;
            case Mode::Frames:
                v = static_cast<float>(b->frames);
                break;
            case Mode::Channels:
                v = static_cast<float>(b->channels);
                break;
            case Mode::Dur:
                v = buffer_rate > 0.0f ? static_cast<float>(b->frames) / buffer_rate : 0.0f;
                break;
        }
    }
    std::fill(out.begin(), out.end(), v);
}

namespace {
template <BufInfo::Mode M>
std::unique_ptr<UGen> make_info(const UGenConfig&, BuildCtx&) {
    return std::make_unique<BufInfo>(M);
}
}  // namespace

}  // namespace buf

// ---- wavetable oscillators -------------------------------------------------------------

namespace osc {

std::unique_ptr<UGen> Osc::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Osc>();
}

void Osc::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 3, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr) return zero(out);  // the phase waits for a table
    const PhaseDrive drive(inputs[1], inputs[2], ctx.rate);
    const std::size_t len = b->samples.size();

    if (len < 2) {  // no whole point: silent, but time runs on
        zero(out);
        for (std::size_t i = 0; i < out.size(); ++i) phase_ = advance(phase_, drive.increment(i));
        return;
    }
    const float* t = b->samples.data();
    const std::size_t points = len / 2;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = table_read(t, points, drive.lookup(i, phase_));
        phase_ = advance(phase_, drive.increment(i));
    }
}

std::unique_ptr<UGen> OscN::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<OscN>();
}

void OscN::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 3, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr || b->frames == 0 || b->channels == 0) return zero(out);
    const PhaseDrive drive(inputs[1], inputs[2], ctx.rate);
    const double frames = static_cast<double>(b->frames);
    const std::size_t last = b->frames - 1;

    for (std::size_t i = 0; i < out.size(); ++i) {
        double x = drive.lookup(i, phase_);
        if (!(x >= 0.0 && x < 1.0)) {
            x = std::fmod(x, 1.0);
            if (x < 0.0) x += 1.0;
        }
        const std::size_t k = std::min(to_index(std::floor(x * frames)), last);
        out[i] = b->samples[k * b->channels];
        phase_ = advance(phase_, drive.increment(i));
    }
}

std::unique_ptr<UGen> VOsc::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<VOsc>();
}

void VOsc::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 3, out.size())) return zero(out);
    const InputSlice bufpos = inputs[0];
    const PhaseDrive drive(inputs[1], inputs[2], ctx.rate);

    for (std::size_t i = 0; i < out.size(); ++i) {
        float p = at(bufpos, i);
        if (!(p > 0.0f)) p = 0.0f;
        const std::size_t g = to_index(p);
        if (g >= ctx.buffer_count) {
            // Both slots are beyond the pool. Answering here also keeps an
            // infinite bufpos from turning 0·w into NaN.
            out[i] = 0.0f;
        } else {
            const float w = p - static_cast<float>(g);
            const double x = drive.lookup(i, phase_);
            const float a = slot_read(ctx, g, x);
            const float c = slot_read(ctx, g + 1, x);
            out[i] = (c - a) * w + a;
        }
        phase_ = advance(phase_, drive.increment(i));
    }
}

std::unique_ptr<UGen> Shaper::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Shaper>();
}

namespace {

// Maps s through a table whose last point index is `last`: -1 reads the first
// point, +1 the last. NaN passes through.
float shape(const float* t, std::size_t last, float s) noexcept {
    if (s < -1.0f) s = -1.0f;
    if (s > 1.0f) s = 1.0f;
    const float f = (0.5f * s + 0.5f) * static_cast<float>(last);
    const std::size_t k = std::min(to_index(std::floor(f)), last);
    return t[2 * k] + (f - static_cast<float>(k) + 1.0f) * t[2 * k + 1];
}

}  // namespace

void Shaper::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    if (!usable(inputs, 2, out.size())) return zero(out);
    const Buffer* b = ctx.buffer(to_index(inputs[0][0]));
    if (b == nullptr || b->samples.size() <= 1) return zero(out);
    const float* t = b->samples.data();
    const std::size_t last = b->samples.size() / 2 - 1;
    const InputSlice signal = inputs[1];
    if (signal.size() == 1) {
        std::fill(out.begin(), out.end(), shape(t, last, signal[0]));
        return;
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = shape(t, last, signal[i]);
}

}  // namespace osc

}  // namespace tarnweave::dsp

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::buf {

using namespace rows;

namespace {
constexpr InputDescriptor kPlayBuf[] = {{"bufnum", 0.0f}, {"chan", 0.0f}, {"rate", 1.0f}, {"loop", 0.0f}};
constexpr InputDescriptor kBufRd[] = {{"bufnum", 0.0f}, {"chan", 0.0f}, {"phase", 0.0f}, {"loop", 0.0f}};
constexpr InputDescriptor kOsc[] = {{"bufnum", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kOscN[] = {{"bufnum", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kVOsc[] = {{"bufpos", 0.0f}, {"freq", 440.0f}, {"phase", 0.0f}};
constexpr InputDescriptor kShaper[] = {{"bufnum", 0.0f}, {"signal", 0.0f}};
constexpr InputDescriptor kBufSampleRate[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufRateScale[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufFrames[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufChannels[] = {{"bufnum", 0.0f}};
constexpr InputDescriptor kBufDur[] = {{"bufnum", 0.0f}};
}  // namespace

constexpr std::array<UGenDescriptor, 11> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(4),
     .name = "PlayBuf",
     .inputs = kPlayBuf,
     .rates = kAr,
     .build = &dsp::buf::PlayBuf::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(4),
     .name = "BufRd",
     .inputs = kBufRd,
     .rates = kAr,
     .build = &dsp::buf::BufRd::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "Osc",
     .inputs = kOsc,
     .rates = kAr,
     .build = &dsp::osc::Osc::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "OscN",
     .inputs = kOscN,
     .rates = kAr,
     .build = &dsp::osc::OscN::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "VOsc",
     .inputs = kVOsc,
     .rates = kAr,
     .build = &dsp::osc::VOsc::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(2),
     .name = "Shaper",
     .inputs = kShaper,
     .rates = kKrAr,
     .build = &dsp::osc::Shaper::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufSampleRate",
     .inputs = kBufSampleRate,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::SampleRate>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufRateScale",
     .inputs = kBufRateScale,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::RateScale>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufFrames",
     .inputs = kBufFrames,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::Frames>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufChannels",
     .inputs = kBufChannels,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::Channels>,
     .default_rate = UGenRate::Ar},
    {.arity = exact(1),
     .name = "BufDur",
     .inputs = kBufDur,
     .rates = kIrKrAr,
     .build = &dsp::buf::make_info<dsp::buf::BufInfo::Mode::Dur>,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::buf

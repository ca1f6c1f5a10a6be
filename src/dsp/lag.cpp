// The lag family: one-pole smoothing with a 60 dB time (Lag) and with
// separate rise and fall times (VarLag).
//
// Algorithm: the classic exponential lag. The output follows the input as
// y = (y − x)·b + x, where b = e^(ln(0.001) / (time · rate)) makes a step
// fall to 0.001 of its size (−60 dB) in `time` seconds at `rate` outputs per
// second (the control rate at kr, so the time in seconds is rate
// independent). Everything is single precision, rounded in the written
// order. The exponential is the only costly operation, so it is computed once
// per call when its time is single-valued and otherwise only when the time
// changes from one frame to the next (same input, same bits).
#include "src/dsp/lag.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "src/dsp/registry_tables.hpp"

namespace tarnweave::dsp::lag {

namespace {

// ln(0.001) in single precision.
constexpr float kLn60dB = -6.9077554f;

// True when every input slice can be read for `n` frames under the broadcast
// rule. A malformed call (which the compiler never makes) renders silence
// instead of reading past a slice.
bool readable(Inputs inputs, std::size_t count, std::size_t n) noexcept {
    if (inputs.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t len = inputs[i].size();
        if (len != 1 && len < n) return false;
    }
    return true;
}

void silence(Output out) noexcept {
    for (float& v : out) v = 0.0f;
}

// Caches the coefficient of the last time value seen, so a held time costs
// one comparison per frame instead of one expf.
class CoefCache {
  public:
    explicit CoefCache(float rate) noexcept : rate_(rate) {}
    float get(float time_s) noexcept {
        // Bit comparison keeps NaN times from recomputing forever and
        // separates 0 from −0 harmlessly (both give 0).
        if (!valid_ || std::bit_cast<std::uint32_t>(time_s) != std::bit_cast<std::uint32_t>(time_)) {
            time_ = time_s;
            b_ = coefficient(time_s, rate_);
            valid_ = true;
        }
        return b_;
    }

  private:
    float rate_;
    float time_ = 0.0f;
    float b_ = 0.0f;
    bool valid_ = false;
};

inline float step(float y, float x, float b) noexcept {
    const float diff = y - x;
    const float decayed = diff * b;
    return decayed + x;
}

}  // namespace

float coefficient(float time_s, float rate) noexcept {
    if (!(time_s > 0.0f) || !(rate > 0.0f)) return 0.0f;
    const float frames = time_s * rate;
    return std::exp(kLn60dB / frames);
}

std::unique_ptr<UGen> Lag::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Lag>();
}

void Lag::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    if (!readable(inputs, 2, n)) return silence(out);
    const InputSlice signal = inputs[0];
    const InputSlice time = inputs[1];
    if (!started_) {
        y_ = signal[0];
        started_ = true;
    }
    float y = y_;
    if (time.size() == 1) {
        const float b = coefficient(time[0], ctx.rate);
        if (signal.size() == 1) {
            const float x = signal[0];
            for (std::size_t i = 0; i < n; ++i) out[i] = y = step(y, x, b);
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = y = step(y, signal[i], b);
        }
    } else {
        CoefCache cache(ctx.rate);
        for (std::size_t i = 0; i < n; ++i) out[i] = y = step(y, at(signal, i), cache.get(time[i]));
    }
    y_ = y;
}

std::unique_ptr<UGen> VarLag::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<VarLag>();
}

void VarLag::process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept {
    const std::size_t n = out.size();
    if (n == 0) return;
    if (!readable(inputs, 3, n)) return silence(out);
    const InputSlice signal = inputs[0];
    const InputSlice up = inputs[1];
    const InputSlice down = inputs[2];
    if (!started_) {
        y_ = signal[0];
        started_ = true;
    }
    // One cache per direction: a signal that crosses the output back and
    // forth with held times computes each exponential once per call.
    CoefCache up_cache(ctx.rate);
    CoefCache down_cache(ctx.rate);
    float y = y_;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = at(signal, i);
        const float b = x >= y ? up_cache.get(at(up, i)) : down_cache.get(at(down, i));
        out[i] = y = step(y, x, b);
    }
    y_ = y;
}

}  // namespace tarnweave::dsp::lag

// ---- registry table ---------------------------------------------------------------

namespace tarnweave::dsp::registry::lag {

using namespace rows;

namespace {
constexpr InputDescriptor kLag[] = {{"signal", 0.0f}, {"time", 0.1f}};
constexpr InputDescriptor kVarLag[] = {{"signal", 0.0f}, {"up", 0.1f}, {"down", 0.1f}};
}  // namespace

constexpr std::array<UGenDescriptor, 2> UGENS = std::to_array<UGenDescriptor>({
    {.arity = exact(2),
     .name = "Lag",
     .inputs = kLag,
     .rates = kKrAr,
     .build = &dsp::lag::Lag::build,
     .default_rate = UGenRate::Ar},
    {.arity = exact(3),
     .name = "VarLag",
     .inputs = kVarLag,
     .rates = kKrAr,
     .build = &dsp::lag::VarLag::build,
     .default_rate = UGenRate::Ar},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::lag

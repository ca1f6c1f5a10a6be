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
#include <utility>

#include "src/dsp/lane_block.hpp"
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

// Up to sixteen lags side by side, one lane each: step's three operations
// on frame-major blocks of the signals (overwritten with the outputs) and of
// the coefficients. VarLag picks its rise or fall coefficient per lane and
// frame from the comparison of the input with the output.
template <bool Var, bool Held>
struct LagKernel {
    // `rise`: every lane's coefficient, when they all hold their time for the
    // call (else the `up` block has them frame by frame); `fall`: VarLag's
    // falling one.
    template <std::size_t L, std::size_t V>
    [[gnu::always_inline]] static void run(float* ys, lane_block::Block& b, const lane_block::Block& up,
                                           const float* rise, const float* fall, std::size_t& n) noexcept {
        using F = typename lane_block::Vec<V>::F;
        constexpr std::size_t C = L / V;
        F y[C], up_held[C], down[C];
        lane_block::load_all(y, ys);
        lane_block::load_all(up_held, rise);
        lane_block::load_all(down, fall);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < C; ++c) {
                const F x = lane_block::load<F>(&b[i][c * V]);
                F coef = Held ? up_held[c] : lane_block::load<F>(&up[i][c * V]);
                if constexpr (Var) coef = lane_block::pick(x >= y[c], coef, down[c]);
                const F diff = y[c] - x;
                const F decayed = diff * coef;
                y[c] = decayed + x;
                lane_block::store(&b[i][c * V], y[c]);
            }
        }
        lane_block::store_all(ys, y);
    }
};

// The batch of either kind: `Var` for VarLag (whose times must be held).
// The state of a lag is its output and whether it has started; `state(u)`
// gives the two fields of instance u.
template <bool Var, class State>
bool lag_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n, const ProcessCtx& ctx,
               State&& state) noexcept {
    constexpr std::size_t kCount = Var ? 3 : 2;
    const std::size_t frames = outs[0].size();
    if (n > lane_block::kWidth || frames == 0 || frames > lane_block::kFrames) return false;
    for (std::size_t k = 0; k < n; ++k) {
        if (outs[k].size() != frames || !readable(inputs[k], kCount, frames)) return false;
        if (Var && (inputs[k][1].size() != 1 || inputs[k][2].size() != 1)) return false;
    }
    const std::size_t width = lane_block::width_for(n);
    lane_block::Wire xs[lane_block::kWidth]{}, held[lane_block::kWidth]{};
    bool all_held = true;
    float y[lane_block::kWidth] = {}, rise[lane_block::kWidth] = {}, fall[lane_block::kWidth] = {};
    float* out[lane_block::kWidth];
    for (std::size_t k = 0; k < n; ++k) {
        const InputSlice signal = inputs[k][0];
        const InputSlice time = inputs[k][1];
        xs[k] = {signal.data(), signal.size() == 1 ? std::size_t{0} : std::size_t{1}};
        // A held time's coefficient for the whole call; a per-frame time's
        // go into the block below.
        rise[k] = time.size() == 1 ? coefficient(time[0], ctx.rate) : 0.0f;
        all_held = all_held && time.size() == 1;
        if constexpr (Var) fall[k] = coefficient(inputs[k][2][0], ctx.rate);
        held[k] = {&rise[k], 0};
        out[k] = outs[k].data();
    }
    lane_block::Block b, up;
    lane_block::to_frames(b, xs, n, width, frames);
    if (!all_held) {
        lane_block::to_frames(up, held, n, width, frames);
        for (std::size_t k = 0; k < n; ++k) {
            const InputSlice time = inputs[k][1];
            if (time.size() == 1) continue;
            CoefCache cache(ctx.rate);
            for (std::size_t i = 0; i < frames; ++i) up[i][k] = cache.get(time[i]);
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const auto [out_y, started] = state(ugens[k]);
        if (!*started) {
            *out_y = inputs[k][0][0];
            *started = true;
        }
        y[k] = *out_y;
    }
    std::size_t count = frames;
    if (all_held)
        lane_block::run_lanes<LagKernel<Var, true>>(n, y, b, up, rise, fall, count);
    else
        lane_block::run_lanes<LagKernel<Var, false>>(n, y, b, up, rise, fall, count);
    lane_block::from_frames(b, out, n, frames);
    for (std::size_t k = 0; k < n; ++k) *state(ugens[k]).first = y[k];
    return true;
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

bool Lag::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                        const ProcessCtx& ctx) noexcept {
    return lag_batch<false>(ugens, inputs, outs, n, ctx, [](UGen* u) {
        auto* lag = static_cast<Lag*>(u);
        return std::pair{&lag->y_, &lag->started_};
    });
}

bool VarLag::process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                           const ProcessCtx& ctx) noexcept {
    return lag_batch<true>(ugens, inputs, outs, n, ctx, [](UGen* u) {
        auto* lag = static_cast<VarLag*>(u);
        return std::pair{&lag->y_, &lag->started_};
    });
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
     .default_rate = UGenRate::Ar,
     .batch = &dsp::lag::Lag::process_batch},
    {.arity = exact(3),
     .name = "VarLag",
     .inputs = kVarLag,
     .rates = kKrAr,
     .build = &dsp::lag::VarLag::build,
     .default_rate = UGenRate::Ar,
     .batch = &dsp::lag::VarLag::process_batch},
});
static_assert(well_formed(UGENS));

}  // namespace tarnweave::dsp::registry::lag

// The lag UGens: one-pole smoothing towards the input, with a 60 dB time
// (Lag) or with separate rising and falling times (VarLag).
//
// Both start at their first input value and then run y = (y − x)·b + x per
// frame, b = e^(ln(0.001) / (time · rate)), in single precision. The
// synth definition compiler also places them behind controls with a lag.
#pragma once

#include <cstddef>
#include <memory>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::lag {

// Inputs: signal, time (seconds to cover 60 dB of a step).
class Lag final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Up to sixteen of them at once, one lane each, bit for bit as their own
    // calls.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    float y_ = 0.0f;
    bool started_ = false;
};

// Inputs: signal, up (time while the input is at or above the output),
// down (time while it is below).
class VarLag final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // As Lag::process_batch, for held rise and fall times.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    float y_ = 0.0f;
    bool started_ = false;
};

// The smoothing coefficient for a 60 dB time of `time_s` seconds at `rate`
// values per second: 0 (no smoothing) unless both are positive.
[[nodiscard]] float coefficient(float time_s, float rate) noexcept;

}  // namespace tarnweave::dsp::lag

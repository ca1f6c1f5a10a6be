// Oscillator UGens: the sine, the impulse train, the band-limited sawtooth
// and pulse, the non-band-limited LF shapes and the phase ramp.
//
// Phases are kept in double precision and each output frame is rounded to
// f32 once; the per-frame increment is freq / ctx.rate, the rate of the
// UGen's own output, so the same definition runs at kr or ar. Each type
// implements only `process`; the other slots keep their neutral defaults.
// None draws randomness or reads its UGenConfig.
#pragma once

#include <cstdint>
#include <memory>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::sine {

// sin(phase) with the phase in radians; starts at phase 0.
class Sine final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Up to sixteen sines of held frequencies at once: their phase chains
    // interleaved, so each frame's additions overlap instead of waiting on
    // one another.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    double phase_ = 0.0;  // radians, below 2*pi unless the increment is above a cycle
};

}  // namespace tarnweave::dsp::sine

namespace tarnweave::dsp::impulse {

// 1.0 on each frame where the phase reaches a whole cycle, else 0.0. The phase
// starts at one cycle, so the first frame fires.
class Impulse final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Up to sixteen trains at once, held or changing frequencies alike: their
    // phase chains in vector lanes.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    double phase_ = 1.0;  // cycles
};

}  // namespace tarnweave::dsp::impulse

namespace tarnweave::dsp::phase {

// The polynomial band-limiting correction of a unit step at phase 0, for a
// phase `t` in cycles and an increment magnitude `dt`: four frames wide below
// dt 0.25, two frames up to 0.5, none above (or for dt <= 0 or NaN).
[[nodiscard]] double poly_blep(double t, double dt) noexcept;

// The phases of `n` frames from phase `t` at a held increment `dt`, each
// frame stepping to wrap(t + dt): ph[i] is the phase of frame i, and the
// phase after the last frame is returned. Bit for bit the per-frame chain,
// computed four frames at a time where the CPU allows.
double run_phases(double t, double dt, double* ph, std::size_t n) noexcept;

// Band-limited sawtooth from -1 to 1, falling at phase 0; starts at phase 0.5
// so its first output is 0.
class Saw final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Up to sixteen saws of held frequencies at once, their phase chains in
    // one vector.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    double phase_ = 0.5;  // cycles, in [0, 1)
};

// Band-limited bipolar pulse: rising at phase 0, falling at the width
// (clamped to [0.0001, 0.9999]).
class Pulse final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    double phase_ = 0.0;  // cycles, in [0, 1)
};

// The non-band-limited shapes LFSaw, LFPulse (unipolar), LFTri and VarSaw.
// The initial phase is taken from `iphase` on the first call only.
class Lf final : public UGen {
  public:
    enum class Mode : std::uint8_t { Saw = 0, Pulse = 1, Tri = 2, VarSaw = 3 };

    explicit Lf(Mode mode) noexcept : mode_(mode) {}
    static std::unique_ptr<UGen> build_saw(const UGenConfig& config, BuildCtx& ctx);
    static std::unique_ptr<UGen> build_pulse(const UGenConfig& config, BuildCtx& ctx);
    static std::unique_ptr<UGen> build_tri(const UGenConfig& config, BuildCtx& ctx);
    static std::unique_ptr<UGen> build_var_saw(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    double phase_ = 0.0;  // cycles, in [0, 1)
    Mode mode_;
    bool started_ = false;
};

// A ramp advanced by `rate` per output frame, wrapped into [start, end) and
// reset to `reset_pos` by a trigger.
class Phasor final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    double position_ = 0.0;
    float previous_trig_ = 0.0f;
    bool started_ = false;
};

}  // namespace tarnweave::dsp::phase

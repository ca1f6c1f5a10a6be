// The filter family: a trapezoidal state-variable filter (Svf) serving the
// resonant and Butterworth-style filters, and a first-order filter
// (OneFilter) serving the one-pole and one-zero forms.
//
// Both keep their state in double precision and store each output frame as
// f32. Both implement only `process`; every other slot keeps its default.
#pragma once

#include <cstdint>
#include <memory>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::filter {

// The per-frame coefficients of the state-variable filter: the damping k and
// a1 = 1 / ((k + g) g + 1), a2 = g a1, a3 = g a2.
struct SvfCoefs {
    double k, a1, a2, a3;
};

// Trapezoidal (topology-preserving) state-variable filter. Inputs:
// signal, freq, then rq for every mode but Lpf and Hpf, then the low, band
// and high gains for Mix.
class Svf final : public UGen {
  public:
    enum class Mode : std::uint8_t {
        Lpf = 0,   // low-pass, damping sqrt(2)
        Hpf = 1,   // high-pass, damping sqrt(2)
        Rlpf = 2,  // low-pass, damping rq
        Rhpf = 3,  // high-pass, damping rq
        Bpf = 4,   // band-pass scaled by the damping: unity gain at the centre (BPF, Resonz)
        Brf = 5,   // low + high: the notch
        Mix = 6,   // per-frame mix of low, band and high by the gain inputs (Svf)
    };

    explicit Svf(Mode mode) noexcept : mode_(mode) {}

    template <Mode M>
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] Mode mode() const noexcept { return mode_; }
    // Up to sixteen filters of one mode at once, cutoffs and dampings held or
    // changing every frame: their recurrences interleaved frame by frame,
    // each lane the same operations in the same order as its own call.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    // The start coefficients for a cutoff, damping and rate, reused while the
    // call's first values are bit for bit those of the previous call: a
    // filter with a held cutoff evaluates tan once, not once per call.
    const SvfCoefs& start_coefs(float freq_hz, float rq, float rate) noexcept;

    double ic1_ = 0.0;  // integrator states, never reset
    double ic2_ = 0.0;
    SvfCoefs held_{};
    std::uint32_t held_key_[3] = {};  // bits of freq, rq and rate behind held_
    bool held_valid_ = false;
    Mode mode_;
};

// First-order filter. Inputs: signal, coef (clamped to +-0.999999).
class OneFilter final : public UGen {
  public:
    enum class Mode : std::uint8_t {
        OnePole = 0,     // y = y*c + (1 - |c|)*x
        OneZero = 1,     // y = (1 - |c|)*x + c*x1
        LeakDc = 2,      // y = y*c + (x - x1)
        Integrator = 3,  // y = y*c + x
    };

    explicit OneFilter(Mode mode) noexcept : mode_(mode) {}

    template <Mode M>
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] Mode mode() const noexcept { return mode_; }
    // Up to sixteen filters of one mode at once, as Svf::process_batch.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    double y_ = 0.0;   // previous output
    double x1_ = 0.0;  // previous input
    Mode mode_;
};

template <Svf::Mode M>
std::unique_ptr<UGen> Svf::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<Svf>(M);
}

template <OneFilter::Mode M>
std::unique_ptr<UGen> OneFilter::build(const UGenConfig&, BuildCtx&) {
    return std::make_unique<OneFilter>(M);
}

}  // namespace tarnweave::dsp::filter

// The panning and selection UGens: two-channel panners and cross-faders
// (`Pan`), two-channel matrix operations (`Rotate`), the circular panner
// (`PanAz`) and the input selectors (`Select`).
//
// A UGen has one output, so a multichannel operation is one instance per
// channel, told which channel it yields by its `chan` input. None of these
// types keeps signal memory between calls: the mode is fixed by the registry
// constructor, and Pan keeps the gain of its last held position, a pure
// function of that position, so that a position held for many calls pays
// the curve once. All arithmetic is double precision; each output frame
// is rounded to float once, at the end.
#pragma once

#include <cstdint>
#include <memory>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::pan {

// The equal-power curve, a quarter-sine polynomial in x (h = x*x):
// x * ((((c4*h + c3)*h + c2)*h + c1)*h + c0), evaluated in this order. c0..c3
// are the Taylor coefficients of sin(pi*x/2) and c4 makes S(1) exactly 1;
// on [0, 1] it stays within 2.6e-7 of the sine.
[[nodiscard]] double quarter_sine(double x) noexcept;

// Pan2, LinPan2, Balance2, XFade2, LinXFade2: two gains from one position.
class Pan final : public UGen {
  public:
    enum class Mode : std::uint8_t { Pan2 = 0, LinPan2 = 1, Balance2 = 2, XFade2 = 3, LinXFade2 = 4 };

    explicit Pan(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] Mode mode() const noexcept { return mode_; }

  private:
    // The channel's gain for a position held over the call, kept from the
    // last call with the same position bits and channel.
    double held_gain(float pos, bool equal_power, bool second) noexcept;

    Mode mode_;
    std::uint8_t gain_key_ = 0;  // 0: nothing kept; 1: first channel; 2: second
    std::uint32_t gain_pos_bits_ = 0;
    double gain_ = 0.0;
};

// Rotate2, MidSide, StereoWidth: out = p*f1 + q*f0 over the two inputs p, q
// with a coefficient pair (f0, f1) per channel.
class Rotate final : public UGen {
  public:
    enum class Mode : std::uint8_t { Rotate2 = 0, MidSide = 1, StereoWidth = 2 };

    explicit Rotate(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] Mode mode() const noexcept { return mode_; }

  private:
    Mode mode_;
};

// A cosine-shaped window of speakers around a circle; one instance renders
// speaker `chan` of `numchans`.
class PanAz final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

// Select (hard pick of one source per frame) and SelectX (equal-power
// cross-fade between the two sources `which` falls between).
class Select final : public UGen {
  public:
    enum class Mode : std::uint8_t { Select = 0, SelectX = 1 };

    explicit Select(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] Mode mode() const noexcept { return mode_; }

  private:
    Mode mode_;
};

}  // namespace tarnweave::dsp::pan

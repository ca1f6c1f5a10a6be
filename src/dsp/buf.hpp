// The buffer family: buffer players and readers, the wavetable oscillators,
// the waveshaper and the buffer information UGens.
//
// Every type borrows its buffer from ctx.buffer(n) for the length of one call
// and keeps no reference between calls, so a slot replaced between blocks is
// simply read from the next call on. A missing buffer (number beyond the pool,
// or an empty slot) writes zeros. Each type implements only `process`; none
// reads its UGenConfig or draws randomness.
#pragma once

#include <cstdint>
#include <memory>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::buf {

// Plays one channel of a buffer at a rate (in buffer frames per output frame,
// no sample-rate conversion), with linear interpolation, optionally looping.
// Without looping it falls silent past either end and stays silent until
// `loop` turns on, when it restarts from its phase reduced modulo the frames.
class PlayBuf final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    double phase_ = 0.0;  // frames
    bool finished_ = false;
};

// The frame positions of one run of at most 64 frames of PlayBuf, from the
// player's phase and finished flag, which it advances: pos[k] is where frame
// k reads. It stops at the first frame that finds the player finished
// without wrapping (`can_wrap`: looping over a buffer with frames); that
// frame and the rest of the run are silent. Returns the count of positions.
// `rate` holds one value (`held`) or one per frame of the run. PlayBuf's
// own arithmetic, exposed so that tests can hold its fast paths to the
// frame-by-frame chain.
std::size_t play_run(double& phase, bool& finished, const float* rate, bool held, double frames, bool can_wrap,
                     double* pos, std::size_t m) noexcept;

// Reads one channel of a buffer at the frame position given by `phase`, with
// linear interpolation; wraps the position when looping, else clamps it.
class BufRd final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

// One number about a buffer, written to every output element (0 without one).
class BufInfo final : public UGen {
  public:
    enum class Mode : std::uint8_t { SampleRate = 0, RateScale = 1, Frames = 2, Channels = 3, Dur = 4 };

    explicit BufInfo(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    Mode mode_;
};

}  // namespace tarnweave::dsp::buf

namespace tarnweave::dsp::osc {

// Plays a buffer in wavetable format (see src/dsp/wavetable.hpp) as one cycle
// of a periodic waveform, linearly interpolated. `phase` (radians) offsets the
// lookup only; the running phase advances by freq / rate per frame.
class Osc final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    double phase_ = 0.0;  // cycles, in [0, 1]
};

// Plays channel 0 of a plain buffer as one cycle, without interpolation.
class OscN final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    double phase_ = 0.0;  // cycles, in [0, 1]
};

// Crossfades, per frame, between the wavetables in slots floor(bufpos) and
// floor(bufpos) + 1 by the fractional part of `bufpos`.
class VOsc final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    double phase_ = 0.0;  // cycles, in [0, 1]
};

// Waveshaper: maps the signal, clamped to [-1, 1], through a non-periodic
// wavetable whose first point is the image of -1 and whose last is that of +1.
class Shaper final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

}  // namespace tarnweave::dsp::osc

// Noise and random-value UGens.
//
// Every type here but Crackle and Rand owns a NoiseRng seeded exactly once, by
// its constructor, from the synth's BuildCtx; a synth built twice from the
// same starting seed renders the same bits. Rand draws from the process-wide
// counter instead, so its n-th construction in a process is the same in every
// run. Each type implements only `process`; the other slots keep their neutral
// defaults. Nothing here allocates after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/rng.hpp"
#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::noise {

using rng::NoiseRng;

// One `next_signed` per frame.
class WhiteNoise final : public UGen {
  public:
    explicit WhiteNoise(std::uint64_t state) noexcept : rng_(state) {}
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Up to sixteen generators at once, one to a vector lane: one synth's
    // steps wait on each other, those of different synths do not. (With the
    // oscillators' batches in src/dsp/osc.cpp, whose table registers it.)
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    NoiseRng rng_;
};

// +1 or -1 per frame, from `next_bit`.
class ClipNoise final : public UGen {
  public:
    explicit ClipNoise(std::uint64_t state) noexcept : rng_(state) {}
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Up to sixteen of them at once, one lane each: the same draws and the
    // same operations per lane as their own calls.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

    [[nodiscard]] std::uint64_t rng_state() const noexcept { return rng_.state(); }

  private:
    NoiseRng rng_;
};

// Flips one random bit of a 32-bit accumulator per frame.
class GrayNoise final : public UGen {
  public:
    explicit GrayNoise(std::uint64_t state) noexcept : rng_(state) {}
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // As ClipNoise::process_batch.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

    [[nodiscard]] std::uint64_t rng_state() const noexcept { return rng_.state(); }

  private:
    NoiseRng rng_;
    std::int32_t accumulator_ = 0;
};

// A random walk with steps in [-0.125, 0.125), folded back into [-1, 1].
class BrownNoise final : public UGen {
  public:
    explicit BrownNoise(std::uint64_t state, double position = 0.0) noexcept
        : rng_(state), position_(position) {}
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // As ClipNoise::process_batch.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

    [[nodiscard]] double position() const noexcept { return position_; }

    [[nodiscard]] std::uint64_t rng_state() const noexcept { return rng_.state(); }

  private:
    NoiseRng rng_;
    double position_;
};

// Voss-McCartney pink noise: 16 rows, row k refreshed every 2^(k+1) frames
// (chosen by the trailing zeros of a frame counter), plus one white draw.
class PinkNoise final : public UGen {
  public:
    // Fills the rows from `state`; `counter` is the frame counter to start
    // from (0 for a new UGen).
    explicit PinkNoise(std::uint64_t state, std::uint32_t counter = 0) noexcept;
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // As ClipNoise::process_batch.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

    [[nodiscard]] const std::array<float, 16>& rows() const noexcept { return rows_; }
    [[nodiscard]] float running_sum() const noexcept { return sum_; }
    [[nodiscard]] std::uint32_t counter() const noexcept { return counter_; }

  private:
    std::array<float, 16> rows_{};
    NoiseRng rng_;
    float sum_ = 0.0f;  // the rows summed incrementally, in f32
    std::uint32_t counter_;
};

// LFNoise0 (step), LFClipNoise (clipped step), LFNoise1 (linear) and
// LFNoise2 (quadratic): a new random value every m frames, m = rate / freq,
// held or interpolated.
class LfNoise final : public UGen {
  public:
    enum class Mode : std::uint8_t { Step = 0, ClippedStep = 1, Linear = 2, Quadratic = 3 };

    LfNoise(std::uint64_t state, Mode mode) noexcept : rng_(state), mode_(mode) {}
    static std::unique_ptr<UGen> build_step(const UGenConfig& config, BuildCtx& ctx);
    static std::unique_ptr<UGen> build_clipped(const UGenConfig& config, BuildCtx& ctx);
    static std::unique_ptr<UGen> build_linear(const UGenConfig& config, BuildCtx& ctx);
    static std::unique_ptr<UGen> build_quadratic(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Up to sixteen of one mode at once, for calls in which no lane draws
    // (it refuses the others).
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

    // The frames of a segment at `freq_hz` and output rate `rate`: rate / |freq|
    // in f32, truncated; |freq| below 0.001 Hz (or NaN) counts as 0.001 Hz, and
    // fewer than 3 frames (or NaN) gives 2.
    [[nodiscard]] static std::int64_t segment_frames(float freq_hz, float rate) noexcept;

  private:
    double draw() noexcept;
    // One frame, drawing when the segment is over.
    float frame(float freq_hz, float rate) noexcept;

    NoiseRng rng_;
    std::int64_t remaining_ = 0;
    double level_ = 0.0;
    double slope_ = 0.0;
    double curvature_ = 0.0;
    double target_ = 0.0;
    Mode mode_;
    bool started_ = false;
};

// Random impulses, `density` per second on average: Dust in [0, 1), Dust2 in
// [-1, 1). One draw per frame whether or not it fires.
class Dust final : public UGen {
  public:
    Dust(std::uint64_t state, bool bipolar) noexcept : rng_(state), bipolar_(bipolar) {}
    static std::unique_ptr<UGen> build_unipolar(const UGenConfig& config, BuildCtx& ctx);
    static std::unique_ptr<UGen> build_bipolar(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // As ClipNoise::process_batch.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

    [[nodiscard]] std::uint64_t rng_state() const noexcept { return rng_.state(); }

  private:
    NoiseRng rng_;
    bool bipolar_;
};

// The chaotic map y0 = |y1 * chaos - y2 - 0.05|; draws no randomness.
class Crackle final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // As ClipNoise::process_batch.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

  private:
    double y1_ = 0.3;
    double y2_ = 0.0;
};

}  // namespace tarnweave::dsp::noise

namespace tarnweave::dsp::scalar {

// The process-wide seed counter that Rand draws from.
using rng::SEED;

// A uniform value between `lo` and `hi`, drawn on every call; as an ir UGen
// it is called once, in its synth's first block. Seeded from the process-wide
// counter, never from the synth's seed.
class Rand final : public UGen {
  public:
    explicit Rand(std::uint64_t state) noexcept : rng_(state) {}
    // Draws from SEED; `ctx.seed` is left untouched.
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    rng::NoiseRng rng_;
};

// The audio sample rate on every frame, also at kr.
class SampleRate final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
};

}  // namespace tarnweave::dsp::scalar

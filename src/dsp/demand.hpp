// The demand-rate family: the streams (lists, series, random values and walks,
// stutter, switch, buffer reads), which run only when a consumer pulls them,
// and the drivers (Demand, Duty, TDuty), which pull them once per trigger or
// per duration.
//
// A stream answers `demand` with its next value and NaN once it has ended;
// `reset_demand` returns it to its unstarted state (random generators keep
// their state, so a restarted random stream does not repeat itself). A
// stream's first call after construction or reset reads its repeats input
// (and its start values), so the length of a stream is fixed per run.
//
// Drivers read plain inputs with `at` after seeking to the output frame,
// advance streams with `pull` and restart them with `reset`. An input held for
// the whole call (anything but an ar UGen's wire) is read once per call, so a
// driver whose trigger and reset inputs are held does per-call work only at
// its triggers and events, and fills the frames between them at once.
//
// Streams and drivers never run through `process` (the synth skips rate dr
// and calls `drive` for drivers); their `process` writes zeros. Nothing here
// allocates after construction.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/rng.hpp"
#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::demand {

using rng::NoiseRng;

// Dseq (Sequence), Drand (Random), Dxrand (RandomNoRepeat) and Dshuf
// (Shuffle): items 1 .. len()-1 played in order, at random, at random never
// twice in a row, or in one shuffled order. Repeats counts passes through the
// list for Dseq and Dshuf, items for Drand and Dxrand. A stream item plays
// until it ends and is reset each time the list enters it again.
class Dlist final : public UGen {
  public:
    enum class Mode : std::uint8_t { Sequence = 0, Random = 1, RandomNoRepeat = 2, Shuffle = 3 };
    Dlist(Mode mode, std::uint64_t state) noexcept;
    template <Mode M>
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    float demand(const ProcessCtx& ctx, DemandInputs& in) noexcept override;
    void reset_demand(DemandInputs& in) noexcept override;

    // The order Dshuf plays its first 32 items in.
    [[nodiscard]] const std::array<std::uint8_t, 32>& permutation() const noexcept { return perm_; }

  private:
    void step(std::uint64_t items) noexcept;
    [[nodiscard]] std::uint64_t draw_index(std::uint64_t items) noexcept;

    std::array<std::uint8_t, 32> perm_;
    NoiseRng rng_;
    std::uint64_t position_ = 0;
    float length_ = std::numeric_limits<float>::infinity();
    float count_ = 0.0f;
    bool started_ = false;
    Mode mode_;
    bool restart_item_ = false;
};

// Dseries (Arithmetic: value += step) and Dgeom (Geometric: value *= step).
// The step input is read on every call; repeats and start on the first.
class Dramp final : public UGen {
  public:
    enum class Mode : std::uint8_t { Arithmetic = 0, Geometric = 1 };
    explicit Dramp(Mode mode) noexcept : step_(mode == Mode::Arithmetic ? 1.0f : 2.0f), mode_(mode) {}

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    float demand(const ProcessCtx& ctx, DemandInputs& in) noexcept override;
    void reset_demand(DemandInputs& in) noexcept override;

  private:
    float value_ = 0.0f;
    float step_;
    float length_ = std::numeric_limits<float>::infinity();
    float count_ = 0.0f;
    bool started_ = false;
    Mode mode_;
};

// Dwhite (White: uniform in [lo, hi)), Diwhite (IntWhite: integers from
// floor(lo) to floor(hi)), Dbrown (Brown: a walk of uniform steps within
// ±step) and Dibrown (IntBrown: a walk of integer steps from -step to step),
// both walks folded into [lo, hi]. lo, hi and step are read on every call.
class Drandom final : public UGen {
  public:
    enum class Mode : std::uint8_t { White = 0, IntWhite = 1, Brown = 2, IntBrown = 3 };
    Drandom(Mode mode, std::uint64_t state) noexcept : rng_(state), mode_(mode) {}
    template <Mode M>
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    float demand(const ProcessCtx& ctx, DemandInputs& in) noexcept override;
    void reset_demand(DemandInputs& in) noexcept override;

    // x reflected into [lo, hi] (single precision).
    [[nodiscard]] static float fold(float x, float lo, float hi) noexcept;

  private:
    [[nodiscard]] float int_draw() noexcept;

    NoiseRng rng_;
    float lo_ = 0.0f;
    float hi_ = 1.0f;
    float step_ = 0.01f;
    float current_ = 0.0f;
    float length_ = std::numeric_limits<float>::infinity();
    float count_ = 0.0f;
    bool started_ = false;
    Mode mode_;
};

// Each value of input 1 returned floor(repeats + 0.5) times (at least once);
// repeats is pulled afresh with every new value.
class Dstutter final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    float demand(const ProcessCtx& ctx, DemandInputs& in) noexcept override;
    void reset_demand(DemandInputs& in) noexcept override;

  private:
    float target_ = -1.0f;
    float served_ = 0.0f;
    float value_ = 0.0f;
};

// One value of the input chosen by `which` (rounded, wrapped over the
// inputs after it) per call.
class Dswitch1 final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    float demand(const ProcessCtx& ctx, DemandInputs& in) noexcept override;
    void reset_demand(DemandInputs& in) noexcept override;
};

// One sample of a buffer per call, at the pulled phase (wrapped when loop is
// set, clamped otherwise); a missing buffer or channel reads 0.
class Dbufrd final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    float demand(const ProcessCtx& ctx, DemandInputs& in) noexcept override;
};

// Takes one value from its source at each trigger and holds the last finite
// one; a reset trigger restarts the source first.
class Demand final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    void drive(const ProcessCtx& ctx, DemandInputs& in, Output out) noexcept override;

  private:
    float value_ = 0.0f;
    float prev_trig_ = 0.0f;
    float prev_reset_ = 0.0f;
};

// Duty (Hold: each level held for its duration) and TDuty (Trigger: each
// level for one frame, 0 between). Durations are counted down in frames in
// f64, so fractions carry from one event to the next. When a stream ends the
// UGen is done and requests its done action until a reset trigger.
class Duty final : public UGen {
  public:
    enum class Mode : std::uint8_t { Hold = 0, Trigger = 1 };
    explicit Duty(Mode mode) noexcept : mode_(mode) {}

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    void drive(const ProcessCtx& ctx, DemandInputs& in, Output out) noexcept override;
    [[nodiscard]] bool can_finish() const noexcept override { return true; }
    [[nodiscard]] std::uint8_t done() const noexcept override { return ended_ ? code_ : 0; }
    [[nodiscard]] bool is_done() const noexcept override { return ended_; }

  private:
    // The frames from `i` on (at most `n`) up to the next event, output at once.
    std::size_t between_events(float* out, std::size_t i, std::size_t n) noexcept;
    // One event at the current frame; `action` is the done_action input there.
    [[nodiscard]] float event(const ProcessCtx& ctx, DemandInputs& in, float action) noexcept;

    double countdown_ = 0.0;
    float level_ = 0.0f;
    float prev_reset_ = 0.0f;
    std::uint8_t code_ = 0;
    Mode mode_;
    bool ended_ = false;
    bool started_ = false;
    bool gap_ = false;
};

}  // namespace tarnweave::dsp::demand

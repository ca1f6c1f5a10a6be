// The envelope UGens: linear and exponential ramps (Line, XLine) and the
// breakpoint envelope generator (EnvGen). All three finish, report it through
// `is_done`, and request their done-action code through `done` once finished.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::line {

// Inputs: start, end, dur (seconds), done_action. Start, end and dur are
// taken once, on the first call; the done action is re-read every call.
// Runs n = max(trunc(rate · dur), 1) frames from start towards end, then
// holds end and is finished from frame n on.
class Line final : public UGen {
  public:
    explicit Line(bool exponential) noexcept : exponential_(exponential) {}

    // Line: additive steps. XLine: geometric steps (additive when start and
    // end differ in sign).
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    static std::unique_ptr<UGen> build_exponential(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] bool can_finish() const noexcept override { return true; }
    [[nodiscard]] std::uint8_t done() const noexcept override { return finished_ ? done_action_ : 0; }
    [[nodiscard]] bool is_done() const noexcept override { return finished_; }

  private:
    void start(const ProcessCtx& ctx, Inputs inputs) noexcept;

    double value_ = 0.0;
    double step_ = 0.0;  // increment, or factor when multiplicative_
    std::int64_t remaining_ = 0;
    double end_ = 0.0;
    std::uint8_t done_action_ = 0;
    bool exponential_;
    bool started_ = false;
    bool finished_ = false;
    bool multiplicative_ = false;
};

}  // namespace tarnweave::dsp::line

namespace tarnweave::dsp::envgen {

// Inputs: gate, level_scale, level_bias, time_scale, done_action, then the
// flattened envelope: initial level, segment count N, release node R, loop
// node L, and per segment k its target level, duration (seconds), shape code
// and curve. Output: level_bias + level_scale · level.
//
// An opening gate starts at segment 0 from the initial level; the envelope
// sustains at the release node while the gate is open (or loops over
// segments L … R−1 when 0 ≤ L < R), and a closing gate jumps to the release
// node. After the last segment it holds its final level, finished.
class EnvGen final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Many envelopes' calls, each as its own call would go: a batch spares
    // the calls through the UGen interface, and most of them go on with a
    // straight segment.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;
    [[nodiscard]] bool can_finish() const noexcept override { return true; }
    [[nodiscard]] std::uint8_t done() const noexcept override { return done_code_; }
    // The byte done() reads, for a caller that asks after every call.
    [[nodiscard]] const std::uint8_t* done_byte() const noexcept { return &done_code_; }
    [[nodiscard]] bool is_done() const noexcept override { return finished_; }

  private:
    struct Layout;  // the per-call reading of the envelope inputs

    // Reads the per-call envelope inputs (done code, N, R, L).
    Layout read_layout(Inputs inputs, std::size_t count) noexcept;
    // The whole call when every input is single-valued and the gate does
    // not open or close on its first frame; false (nothing done) otherwise.
    bool process_held(float rate, Inputs inputs, Output out) noexcept;
    // The whole call when the level is held (finished, or sustaining at the
    // release node), the inputs read while holding are single values, the
    // node inputs are unchanged and the gate has no edge; false (nothing
    // done) otherwise.
    bool process_holding(Inputs inputs, Output out) noexcept;
    // One frame the long way, gate edges included; returns the level.
    float step_frame(const Layout& env, std::size_t frame, float rate) noexcept;
    // Runs segments from the current stage and position until one emits a
    // level for this frame or the envelope finishes; returns the level.
    float advance(const Layout& env, std::size_t frame, float rate) noexcept;
    float finish() noexcept;
    // Frames [frame, end) of the current segment at once, when its inputs are
    // held for the call and it has frames left: writes their output and
    // returns how many (0 when the frame must take the long way).
    // kAllHeld: every input is known to be single-valued.
    template <bool kAllHeld>
    std::size_t run_segment(const Layout& env, std::size_t frame, std::size_t end, float rate,
                            Output out) noexcept;
    // run_segment's cases beyond the straight line with held mapping: the
    // run's `len` frames of a segment of `dur` frames; time_scale per frame
    // (frames [frame, end) at most); and, for both, drawing fractions `t`
    // with the segment's shape and writing the mapped levels.
    std::size_t run_shaped(const Layout& env, std::size_t frame, std::size_t len, std::uint64_t dur,
                           Output out) noexcept;
    std::size_t run_scaled(const Layout& env, std::size_t frame, std::size_t end, float rate,
                           Output out) noexcept;
    std::size_t emit_shaped(const Layout& env, std::size_t frame, const float* t, std::size_t len,
                            Output out) noexcept;
    // A call of at least one frame that is not a straight run.
    void process_other(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept;
    // True while the level is held: finished, or sustaining at the release node.
    [[nodiscard]] bool holding(const Layout& env) const noexcept;
    // The whole call when it goes on with the straight segment the held
    // path last drew, every input as it was then; false (nothing done)
    // otherwise.
    // `constant`: the caller hands over the same constant inputs in every
    // call (ProcessCtx::constant_inputs).
    bool process_straight(float rate, bool constant, Inputs inputs, Output out) noexcept;
    // Its checks and bookkeeping: true, with the run's levels and position
    // in `run`, when the call is such a run (its last level then becomes
    // level_).
    struct StraightRun {
        float start;
        float end;
        std::uint64_t position;
        float bias;
        float scale;
    };
    bool straight_run(float rate, bool constant, Inputs inputs, Output out, StraightRun& run) noexcept;
    static bool process_batch_avx512(UGen* const* ugens, const Inputs* inputs, const Output* outs,
                                     std::size_t n, const ProcessCtx& ctx) noexcept;

    std::uint64_t stage_ = 0;     // index of the current segment
    std::uint64_t position_ = 0;  // frames elapsed in the current segment
    float prev_gate_ = 0.0f;
    float segment_start_ = 0.0f;
    float level_ = 0.0f;  // the last computed envelope value
    // 1 − e^curve for the curvature last drawn (kept by its bits, so a NaN
    // curvature is remembered too): a Curve segment costs one exp per frame.
    std::uint32_t curve_bits_ = 0;
    float curve_den_ = 0.0f;  // 1 − e^0, for the bits of 0.0f
    std::uint8_t done_action_ = 0;
    std::uint8_t done_code_ = 0;  // done_action_ once finished_, else 0
    bool started_ = false;
    bool released_ = false;
    bool finished_ = false;
    // What read_layout last made of the done-action, N, R and L inputs, and
    // their bits.
    struct Nodes {
        std::uint64_t segments = 0;
        std::uint64_t release = 0;
        std::uint64_t loop = 0;
        std::uint8_t done = 0;
        bool has_release = false;
        bool has_loop = false;
    };
    Nodes nodes_;
    std::array<std::uint32_t, 4> nodes_key_{};
    bool nodes_known_ = false;
    // A straight segment the held path drew: what it worked out, and the
    // bits of everything that decided it, so that later calls with the same
    // inputs go to the run at once. `key` holds the first nine inputs but
    // the initial level, the rate and the segment's four inputs.
    struct Straight {
        std::array<std::uint32_t, 13> key{};
        std::uint64_t stage = 0;
        std::uint64_t dur = 0;
        double inv = 0.0;  // envshape::reciprocal(dur)
        std::size_t inputs = 0;
        bool released = false;
        bool known = false;
    };
    Straight straight_;
};

}  // namespace tarnweave::dsp::envgen

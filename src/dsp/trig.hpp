// The trigger family's UGens: pulse shapers, sample-and-hold, the Schmidt
// trigger, flip-flops, counters, the stepper, timers, change detection,
// exponential decays, silence detection and the node-control UGens that
// request done actions.
//
// One trigger rule holds for every trigger input: it fires at a frame when its
// previous value was <= 0 and its current value is > 0. Each trigger input
// keeps its own previous value, starting at 0, so an input that is positive on
// the very first frame fires there; a NaN never fires and, as a previous value,
// blocks a trigger on the next frame (Timer and Sweep use their own crossing
// rule). State persists across calls, so a trigger at the end of one call is
// remembered at the start of the next.
//
// Durations in seconds become frame counts at the UGen's own rate (the audio
// rate at ar, one frame per call at kr): trunc(seconds * rate + 0.5) in f32,
// saturated to i64 (NaN gives 0), then raised to 1.
//
// Every type renders through `process` only; none allocates after
// construction, and every rendering operation is noexcept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::trig {

// The first frame j in [i, n) where the trigger t rises (t[j-1] <= 0 and
// t[j] > 0, `prev` standing before frame i), or n. Scans several frames at
// a time: a trigger wire is mostly flat between rare rises.
[[nodiscard]] std::size_t next_rise(const float* t, std::size_t i, std::size_t n, float prev) noexcept;

// Trig (Sample: output the trigger's value), Trig1 (Unit: output 1) and TDelay
// (Delay: a single 1 N frames after a trigger).
class TrigPulse final : public UGen {
  public:
    enum class Mode : std::uint8_t { Sample = 0, Unit = 1, Delay = 2 };
    explicit TrigPulse(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    std::int64_t remaining_ = 0;  // frames of the pulse (or the delay) still to go
    float prev_ = 0.0f;
    float level_ = 0.0f;
    Mode mode_;
};

// Latch (OnTrigger: capture when trig fires) and Gate (WhileOpen: capture on
// every frame where trig > 0). Both output 0 until the first capture.
class Hold final : public UGen {
  public:
    enum class Mode : std::uint8_t { OnTrigger = 0, WhileOpen = 1 };
    explicit Hold(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    float prev_trig_ = 0.0f;
    float held_ = 0.0f;
    Mode mode_;
};

// Goes to 1 above `hi`, back to 0 below `lo`, else keeps its state.
class Schmidt final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    float state_ = 0.0f;
};

// ToggleFF (Toggle) and SetResetFF (SetReset: reset wins when both fire on one frame).
class FlipFlop final : public UGen {
  public:
    enum class Mode : std::uint8_t { Toggle = 0, SetReset = 1 };
    explicit FlipFlop(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    float prev_trig_ = 0.0f;
    float prev_reset_ = 0.0f;
    float state_ = 0.0f;
    Mode mode_;
};

// PulseCount (Count: the number of triggers since the last reset) and
// PulseDivider (Divide: a 1 on every div-th trigger, the count starting at
// round(start) on the first call).
class Counter final : public UGen {
  public:
    enum class Mode : std::uint8_t { Count = 0, Divide = 1 };
    explicit Counter(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    std::int64_t count_ = 0;
    float prev_trig_ = 0.0f;
    float prev_reset_ = 0.0f;
    bool started_ = false;
    Mode mode_;
};

// An integer counter stepping by `step` on each trigger, wrapped into
// [min, max]; a reset trigger loads `resetval` (wrapped) and wins over trig.
class Stepper final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

    // min + ((v - min) mod (max - min + 1)) with a non-negative remainder, in
    // wrapping i64 arithmetic; min itself when max < min.
    [[nodiscard]] static std::int64_t wrap(std::int64_t v, std::int64_t min, std::int64_t max) noexcept;

  private:
    std::int64_t value_ = 0;
    float prev_trig_ = 0.0f;
    float prev_reset_ = 0.0f;
    bool started_ = false;
};

// Timer (Period: seconds between the last two crossings of its trigger) and
// Sweep (Ramp: rises by `rate` per second, restarting at each crossing). The
// crossing time is interpolated linearly inside the frame.
class Elapsed final : public UGen {
  public:
    enum class Mode : std::uint8_t { Period = 0, Ramp = 1 };
    explicit Elapsed(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    double elapsed_ = 0.0;
    double prev_fraction_ = 0.0;
    double period_ = 0.0;
    float prev_trig_ = 0.0f;
    Mode mode_;
};

// 1 when half the input's step since the previous frame exceeds `threshold`.
class Changed final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;

  private:
    float prev_ = 0.0f;
};

// Decay (Single: a one-pole decay of 60 dB over `decaytime`) and Decay2
// (Double: the same minus a one-pole decay over `attacktime`, so an impulse
// rises before it falls). State in double precision.
class Decay final : public UGen {
  public:
    enum class Mode : std::uint8_t { Single = 0, Double = 1 };
    explicit Decay(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // Up to 16 synths' decays with held times side by side, one synth per
    // lane (see BatchFn); false for anything else.
    static bool process_batch(UGen* const* ugens, const Inputs* inputs, const Output* outs, std::size_t n,
                              const ProcessCtx& ctx) noexcept;

    // exp(ln(0.001) / (rate * time_s)); 0 when rate or time is not positive.
    [[nodiscard]] static double coefficient(double rate, double time_s) noexcept;

    // The coefficient of the last time asked for, computed again only when
    // the time or the rate changes (exp would otherwise dominate a call).
    class Cached {
      public:
        double get(double rate, float time_s) noexcept {
            if (!(time_s == time_s_) || rate != rate_) {  // a NaN time recomputes (to 0)
                time_s_ = time_s;
                rate_ = rate;
                c_ = coefficient(rate, static_cast<double>(time_s));
            }
            return c_;
        }

      private:
        double rate_ = 0.0;
        float time_s_ = std::numeric_limits<float>::quiet_NaN();
        double c_ = 0.0;
    };

  private:
    double y1_ = 0.0;
    double y2_ = 0.0;
    Cached attack_;
    Cached decay_;
    Mode mode_;
};

// Outputs 1 once its signal has stayed at or below `amp` in magnitude for
// `time` seconds, and then requests `done_action` (1..15, else nothing).
class DetectSilence final : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] bool can_finish() const noexcept override { return true; }
    [[nodiscard]] std::uint8_t done() const noexcept override { return done_ ? code_ : 0; }
    [[nodiscard]] bool is_done() const noexcept override { return done_; }

  private:
    std::int64_t silent_frames_ = 0;  // carried across calls
    std::uint8_t code_ = 0;           // re-read from done_action at every call
    bool done_ = false;               // the flag of the last frame rendered
};

}  // namespace tarnweave::dsp::trig

namespace tarnweave::dsp::nodectl {

// FreeSelf (code 2) and PauseSelf (code 1): passes its input through and
// requests its code after every call in which some output frame is > 0.
class SelfControl final : public UGen {
  public:
    explicit SelfControl(std::uint8_t code) noexcept : code_(code) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] bool can_finish() const noexcept override { return true; }
    [[nodiscard]] std::uint8_t done() const noexcept override { return active_ ? code_ : 0; }

  private:
    bool active_ = false;
    std::uint8_t code_;
};

// Done (Report: outputs 1 while the watched UGen has finished) and
// FreeSelfWhenDone (FreeWhenDone: passes input 0 through and requests code 2
// once the watched UGen has finished). The synth hands over the watched UGen's
// state through set_done_flag before each call.
class WhenDone final : public UGen {
  public:
    enum class Mode : std::uint8_t { Report = 0, FreeWhenDone = 1 };
    explicit WhenDone(Mode mode) noexcept : mode_(mode) {}
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    [[nodiscard]] bool can_finish() const noexcept override { return true; }
    [[nodiscard]] std::uint8_t done() const noexcept override {
        return mode_ == Mode::FreeWhenDone && source_done_ ? 2 : 0;
    }
    void set_done_flag(bool flag) noexcept override { source_done_ = flag; }

  private:
    Mode mode_;
    bool source_done_ = false;
};

}  // namespace tarnweave::dsp::nodectl

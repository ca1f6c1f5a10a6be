// The delay family: one delay line type, three read interpolations crossed
// with three forms (plain delay, feedback comb, Schroeder all-pass).
//
// The ring is allocated by the constructor on the server thread, counted
// against the synth's ring budget; `process` never allocates. Only `process` is implemented; every other slot
// keeps its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "src/dsp/ring_budget.hpp"
#include "src/dsp/ugen.hpp"
#include "src/platform/resident.hpp"

namespace tarnweave::dsp::delay {

// The feedback gain a comb or all-pass last worked out for a held delay
// and decay time, with the bits it came from.
struct FeedbackCache {
    std::uint64_t d = 0;  // delay in frames
    std::uint64_t rate = 0;
    std::uint32_t decay = 0;
    double fb = 0.0;
    bool known = false;
};

// Gives a ring back the way it was taken (see Delay's constructor).
struct RingFree {
    std::size_t bytes = 0;
    bool late = false;  // the pages are a late-resident block's, unmapped with it
    void operator()(float* p) const noexcept;
};

class Delay final : public UGen {
  public:
    enum class Interp : std::uint8_t { None = 0, Linear = 1, Cubic = 2 };
    enum class Kind : std::uint8_t { Delay = 0, Comb = 1, Allpass = 2 };

    // Ring length for a sample rate and an optional maximum delay in seconds:
    // max(ceil(sample_rate * max_delay) + 4, 8), in double precision with
    // saturation; absent means the single-precision 0.2 s, negative or NaN 0.
    [[nodiscard]] static std::size_t ring_length(float sample_rate_hz,
                                                 std::optional<float> max_delay_s) noexcept;

    // A ring of ring_length(sample_rate_hz, max_delay_s) zeroed samples.
    // Throws BuildRefused when the ring alone is larger than a synth's ring
    // budget or its memory cannot be had: a line is never made shorter than
    // asked. A large ring is mapped fresh from the kernel, whose pages read
    // as zeros and are only taken as the line first writes them, so that
    // building it costs no pass over its memory.
    Delay(Interp interp, Kind kind, float sample_rate_hz, std::optional<float> max_delay_s);

    // Counts the ring against the synth's budget before making it.
    template <Interp I, Kind K>
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx) {
        RingBudget::take(ring_bytes(ctx.sample_rate, config.max_delay));
        return std::make_unique<Delay>(I, K, ctx.sample_rate, config.max_delay);
    }
    // The bytes of the ring such a line holds (saturating).
    [[nodiscard]] static std::size_t ring_bytes(float sample_rate_hz,
                                                std::optional<float> max_delay_s) noexcept;

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    // The same call one frame after another: the definition process() keeps
    // to the bit, which runs frames in chunks. For tests and benchmarks.
    void process_frames(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept;
    // process() through a given instruction set's kernel (one the processor
    // lacks falls back to the next it has); every kernel gives the same bits.
    enum class Kernel : std::uint8_t { Portable, Avx2, Avx512 };
    void process_with(Kernel kernel, const ProcessCtx& ctx, Inputs inputs, Output out) noexcept;

    [[nodiscard]] std::size_t ring_size() const noexcept { return length_; }
    // The ring's pages, while (and after) a background thread brings them in.
    [[nodiscard]] const rt::LateResident* late_memory() const noexcept { return memory_.block(); }
    // The longest usable delay, in frames of the UGen's own rate: ring_size() - 4.
    [[nodiscard]] std::size_t max_delay_frames() const noexcept { return length_ - 4; }
    [[nodiscard]] Interp interp() const noexcept { return interp_; }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

    Delay(const Delay&) = delete;
    Delay& operator=(const Delay&) = delete;

  private:
    template <bool kFrames>
    void render(Kernel kernel, const ProcessCtx& ctx, Inputs inputs, Output out) noexcept;

    std::unique_ptr<float[], RingFree> ring_;
    // A large ring's pages while a background thread brings them in (memory
    // locked): until they are all in, the line stays silent and writes
    // nothing.
    rt::ResidentGate memory_;
    std::size_t length_ = 0;  // L, at least 8
    std::size_t write_ = 0;   // w, the next slot written; always < L
    Interp interp_;
    Kind kind_;
    FeedbackCache feedback_;
};

}  // namespace tarnweave::dsp::delay

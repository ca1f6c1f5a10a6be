// The spectral family: FFT fills a synth's spectral chain with windowed,
// overlapping frames of its source; the PV UGens rework the frame in place in
// the call in which it arrives; IFFT turns frames back into sound by windowed
// overlap-add. Conv (src/dsp/conv.hpp) belongs to the family but takes no chain.
//
// Every type is built on the server thread with all the memory it will use;
// the spectral calls allocate nothing. The synth calls process_spectral (or
// process_spectral_pair for the combiners) in place of process, which only
// writes zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/pvprog.hpp"
#include "core/window.hpp"
#include "src/dsp/spectral_chain.hpp"
#include "src/dsp/ugen.hpp"

namespace tarnweave::dsp::spectral {

// The transform size a constructor uses: `fft_size` when it is a supported
// size, else 1024.
std::size_t chain_size(const UGenConfig& config) noexcept;

// The hop in samples for a chain of n points: round(n · fraction), half away
// from zero (negative or NaN giving 0), then 1 when 0 and at most n.
std::size_t hop_of(std::size_t n, float fraction) noexcept;

// Analysis: feeds its source into a ring of N samples and, once the ring is
// full, the start-up countdown has run out and at least `hop` samples arrived
// since the last frame, writes the windowed ring (oldest sample first) through
// the forward transform into the chain and marks it ready. Output: 1 in a call
// that took a frame, else 0.
class Fft final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    Fft(std::size_t n, std::size_t hop, window::Window kind);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    void process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                          SpectralChain& chain) noexcept override;
    void command(const UGenCommand& cmd) noexcept override;
    // Staggers the first frame of synths that start together over hop / 64
    // block positions by node id (hops of 128 and more).
    void set_node_id(std::int32_t id) noexcept override;

    [[nodiscard]] std::size_t hop() const noexcept { return hop_; }
    [[nodiscard]] window::Window window_kind() const noexcept { return kind_; }

  private:
    std::size_t n_;
    std::size_t hop_;
    window::Window kind_;
    std::vector<float> window_;
    std::vector<float> ring_;
    std::size_t position_ = 0;   // next write index in ring_
    std::size_t filled_ = 0;     // samples written, saturating at n_
    std::size_t since_ = 0;      // samples since the last frame
    std::size_t countdown_ = 0;  // start-up delay, in samples, once the ring is full
};

// Resynthesis: each ready frame is inverse transformed, windowed and added
// into an accumulator; the `elapsed` samples it completes are divided by the
// summed squared windows at their hop phase and queued; every call plays the
// queue, or zeros while it is empty.
class Ifft final : public UGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    Ifft(std::size_t n, std::size_t hop, window::Window kind);

    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept override;
    void process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                          SpectralChain& chain) noexcept override;
    void command(const UGenCommand& cmd) noexcept override;

    [[nodiscard]] std::size_t hop() const noexcept { return hop_; }
    [[nodiscard]] window::Window window_kind() const noexcept { return kind_; }

  private:
    void rebuild_window() noexcept;
    void queue(std::size_t count) noexcept;

    std::size_t n_;
    std::size_t hop_;
    window::Window kind_;
    std::vector<float> window_;
    std::vector<float> norm_;  // hop entries: summed squared window per hop phase
    std::vector<float> acc_;
    std::vector<float> time_;
    std::vector<float> ring_;  // 4N, a power of two
    std::size_t mask_;
    std::size_t read_ = 0, write_ = 0, fill_ = 0;
    std::size_t phase_ = 0;  // hop phase of the next queued sample
};

// Base of the PV UGens: process writes zeros; the spectral call does the work.
class PvUGen : public UGen {
  public:
    void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept final;
};

// PV_MagAbove (0), PV_MagBelow (1), PV_MagClip (2): magnitude gates and clip.
class PvMag final : public PvUGen {
  public:
    enum class Mode : std::uint8_t { Above = 0, Below = 1, Clip = 2 };
    explicit PvMag(Mode mode) noexcept : mode_(mode) {}
    void process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                          SpectralChain& chain) noexcept override;

  private:
    Mode mode_;
};

// Zeroes the top (wipe > 0) or bottom (wipe < 0) part of the spectrum.
class PvBrickWall final : public PvUGen {
  public:
    void process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                          SpectralChain& chain) noexcept override;
};

// Combines chain b into chain a bin by bin; b is only read.
class PvCombine final : public PvUGen {
  public:
    enum class Mode : std::uint8_t { Add = 0, Mul = 1, Min = 2, Max = 3, MagMul = 4, CopyPhase = 5 };
    explicit PvCombine(Mode mode) noexcept : mode_(mode) {}
    void process_spectral_pair(const ProcessCtx& ctx, Inputs inputs, Output out, SpectralChain& a,
                               SpectralChain& b) noexcept override;

  private:
    Mode mode_;
};

// Holds the magnitudes of the last frame taken while `freeze` was not above 0.
class PvMagFreeze final : public PvUGen {
  public:
    explicit PvMagFreeze(std::size_t n);
    void process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                          SpectralChain& chain) noexcept override;

  private:
    std::size_t n_;
    std::vector<float> frozen_;  // n/2 + 1 magnitudes
};

// Replaces each magnitude by the mean over `bins` neighbours on each side.
class PvMagSmear final : public PvUGen {
  public:
    explicit PvMagSmear(std::size_t n);
    void process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                          SpectralChain& chain) noexcept override;

  private:
    std::size_t n_;
    std::vector<float> sums_;   // n/2 + 2 running sums
    std::vector<float> means_;  // n/2 + 1 smeared magnitudes
};

// Moves bins to round(k · stretch + shift): whole complex values (PV_BinShift)
// or magnitudes onto the target bins' phases (PV_MagShift).
class PvBinShift final : public PvUGen {
  public:
    enum class Mode : std::uint8_t { Bins = 0, Mags = 1 };
    PvBinShift(std::size_t n, Mode mode);
    void process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                          SpectralChain& chain) noexcept override;

  private:
    std::size_t n_;
    Mode mode_;
    std::vector<float> work_;
};

// Runs a magnitude program and a phase program on every bin. The programs
// run operation by operation over all bins at once (the operator block
// kernels of core/builtins, which give the per-element bits of
// PvProgram::eval), so each operation is dispatched once per frame, not once
// per bin; values that are the same for every bin (constants, parameters,
// nbins) stay single numbers.
class PvKernel final : public PvUGen {
  public:
    static std::unique_ptr<UGen> build(const UGenConfig& config, BuildCtx& ctx);
    PvKernel(std::size_t n, std::shared_ptr<const pvprog::PvProgram> mag,
             std::shared_ptr<const pvprog::PvProgram> phase);
    void process_spectral(const ProcessCtx& ctx, Inputs inputs, Output out,
                          SpectralChain& chain) noexcept override;

  private:
    // One stack entry: an array of one value per bin, or one value for all.
    struct Column {
        const float* values = nullptr;  // null: `value` holds for every bin
        float value = 0.0f;
    };

    Column run(const pvprog::PvProgram& program, std::span<const float> params, std::size_t bins,
               float nbins) noexcept;
    float* take_array() noexcept;
    void give_back(const float* values) noexcept;

    std::size_t n_;
    std::shared_ptr<const pvprog::PvProgram> mag_;
    std::shared_ptr<const pvprog::PvProgram> phase_;
    bool identity_phase_;
    bool needs_angles_;
    // Per-bin environment: magnitude, phase, bin number, centre frequency,
    // power; the magnitude program's result; the working arrays of the stack.
    std::vector<float> mag_in_, phase_in_, bin_in_, freq_in_, power_;
    std::vector<float> mag_out_;
    std::vector<float> arrays_;  // (deepest stack + 1) arrays of n/2 + 1
    std::vector<float*> free_;
    std::size_t free_count_ = 0;
    std::vector<Column> stack_;
    float freq_rate_ = -1.0f;  // the sample rate freq_in_ was computed for
};

// Constructors of the registry rows whose types carry no build of their own.
std::unique_ptr<UGen> build_brick_wall(const UGenConfig& config, BuildCtx& ctx);
std::unique_ptr<UGen> build_freeze(const UGenConfig& config, BuildCtx& ctx);
std::unique_ptr<UGen> build_smear(const UGenConfig& config, BuildCtx& ctx);

}  // namespace tarnweave::dsp::spectral

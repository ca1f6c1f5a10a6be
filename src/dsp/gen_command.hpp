// Buffer fill commands ("/buffer_gen") as records.
//
// The command translator parses a message into a GenCommand and refuses
// malformed ones itself, so every GenCommand is well formed: its lists hold
// whole groups, the FFT size of a kernel is one the FFT supports and every
// source buffer is present. The buffer-job thread applies the command to the
// destination's current contents and gets back a new Buffer of the same
// shape; a buffer is never changed in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "src/dsp/buffer.hpp"

namespace tarnweave::dsp {

// One segment of the "env" fill: the level reached at the segment's end, its
// duration in arbitrary units (only the ratios between segments matter), the
// envelope shape code (envshape::Shape; unknown codes draw a line) and the
// curvature of the curve shape.
struct EnvSegment {
    float level = 0.0f;
    float time = 0.0f;
    std::int32_t shape = 0;
    float curve = 0.0f;
    friend bool operator==(const EnvSegment&, const EnvSegment&) = default;
};

namespace gen {

// Flags of the four sum commands, from bits 0, 1 and 2 of the flags integer.
struct SumFlags {
    bool normalize = false;  // scale so that the largest absolute value is 1
    bool wavetable = false;  // generate half the length and store it in wavetable layout
    bool clear = false;      // start from silence instead of the current contents
    friend bool operator==(const SumFlags&, const SumFlags&) = default;
};

struct FreqAmp {
    float freq = 0.0f;  // cycles over the table
    float amp = 0.0f;
    friend bool operator==(const FreqAmp&, const FreqAmp&) = default;
};

struct FreqAmpPhase {
    float freq = 0.0f;
    float amp = 0.0f;
    float phase = 0.0f;  // radians
    friend bool operator==(const FreqAmpPhase&, const FreqAmpPhase&) = default;
};

// Harmonic partials: amplitudes[k] is the amplitude of partial k + 1.
struct Sine1 {
    SumFlags flags;
    std::vector<float> amplitudes;
};
struct Sine2 {
    SumFlags flags;
    std::vector<FreqAmp> partials;
};
struct Sine3 {
    SumFlags flags;
    std::vector<FreqAmpPhase> partials;
};
// amplitudes[k] weights the Chebyshev polynomial of degree k + 1.
struct Cheby {
    SumFlags flags;
    std::vector<float> amplitudes;
};
// Samples of `source` (flat, ignoring channels) copied into the destination;
// a negative count, or one larger than fits, copies as many as fit. Source
// and destination may be the same buffer.
struct Copy {
    std::uint64_t dst_start = 0;
    std::uint64_t src_start = 0;
    std::int64_t num_samples = -1;
    BufferRef source;
};
// Spectra of a partitioned-convolution kernel taken from channel 0 of `source`.
struct PreparePartConv {
    std::uint64_t fft_size = 0;  // a size the FFT supports (256 … 4096)
    BufferRef source;
};
// An envelope drawn over the destination's frames, the same on every channel.
struct Env {
    float initial_level = 0.0f;
    std::vector<EnvSegment> segments;  // at least one
};

}  // namespace gen

// One buffer fill command; the variant index is the command's number
// (0 sine1, 1 sine2, 2 sine3, 3 cheby, 4 copy, 5 prepare_partconv, 6 env).
struct GenCommand {
    using Sine1 = gen::Sine1;
    using Sine2 = gen::Sine2;
    using Sine3 = gen::Sine3;
    using Cheby = gen::Cheby;
    using Copy = gen::Copy;
    using PreparePartConv = gen::PreparePartConv;
    using Env = gen::Env;
    using Variant = std::variant<Sine1, Sine2, Sine3, Cheby, Copy, PreparePartConv, Env>;

    Variant v;

    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, GenCommand>) GenCommand(T&& alt)
        : v(std::forward<T>(alt)) {}  // NOLINT: records convert implicitly

    [[nodiscard]] std::size_t tag() const noexcept { return v.index(); }

    // The sine or polynomial terms the command evaluates on a destination of
    // `samples` samples: samples × partials for the four sum commands
    // (amplitudes, pairs or triples), 0 for the others, whose work follows
    // the buffers' own lengths.
    [[nodiscard]] std::uint64_t terms(std::uint64_t samples) const noexcept;

    // The destination's new contents, computed from its current buffer (read
    // only). The result always has the shape of `current` (frames, channels,
    // sample rate and sample count); nothing in the command decides an
    // allocation size. Allocates, so it runs on the buffer-job thread or in
    // the offline renderer, never on the audio thread. With `stop`, the work
    // looks at it between slices of at most kGenSlice terms (or samples), and
    // once it is raised gives up: null, and nothing else is changed.
    [[nodiscard]] std::shared_ptr<Buffer> apply(const Buffer& current,
                                                const std::atomic<bool>* stop = nullptr) const;
};

// The most terms one generation may evaluate (about two seconds of one
// core): a sum command past it is refused before any work is done, so the
// buffer-job thread, and every buffer command queued behind it, is never held
// for minutes.
inline constexpr std::uint64_t kMaxGenTerms = std::uint64_t{1} << 27;

// The terms or samples a generation works through between two looks at its
// stop flag: a few milliseconds of one core.
inline constexpr std::size_t kGenSlice = std::size_t{1} << 18;

// The command's name as "/buffer_gen" spells it ("sine1" … "env").
[[nodiscard]] const char* gen_command_name(const GenCommand& command) noexcept;

// "{name} too large: {samples} samples x {partials} partials (at most
// 134217728 per generation)" for a sum command past kMaxGenTerms on
// `current`; success otherwise.
[[nodiscard]] Status check_gen_work(const GenCommand& command, const Buffer& current);

// GenCommand::apply as a free function.
[[nodiscard]] inline std::shared_ptr<Buffer> apply_gen(const GenCommand& command, const Buffer& current) {
    return command.apply(current);
}

}  // namespace tarnweave::dsp

// One unit generator instance, and what it is built from.
//
// A UGen is created on the server thread (its constructor does every
// allocation it will ever need), rendered by the thread that processes its
// synth (the audio thread or a DSP worker), and dropped on the server thread.
// Every rendering operation is noexcept and never allocates, locks or blocks.
//
// Inputs follow one broadcast rule: an input slice of one value holds for the
// whole call; a longer slice is read per frame. The output slice holds
// ctx.frames values for an ar UGen and exactly one for kr and ir.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/dsp/process_ctx.hpp"
#include "src/dsp/reply_msg.hpp"

namespace tarnweave::pvprog {
class PvProgram;
}

namespace tarnweave::dsp {

struct SpectralChain;

using InputSlice = std::span<const float>;
using Inputs = std::span<const InputSlice>;
using Output = std::span<float>;

// Reads input i at frame n under the broadcast rule.
inline float at(InputSlice in, std::size_t n) noexcept {
    return in.size() == 1 ? in[0] : in[n];
}

// One input resolved once per call under the broadcast rule: step 0 reads the
// same value for every frame, step 1 one value per frame. A missing input
// reads `fallback` (its registry default); a slice shorter than the call,
// which the synth never passes, is read as its first value instead of past
// its end.
struct Lane {
    const float* p;
    std::size_t step;
    float operator[](std::size_t i) const noexcept { return p[i * step]; }
    [[nodiscard]] bool single() const noexcept { return step == 0; }
};

inline Lane lane(Inputs inputs, std::size_t k, std::size_t n, const float& fallback) noexcept {
    if (k >= inputs.size() || inputs[k].empty()) return {&fallback, 0};
    const InputSlice s = inputs[k];
    return {s.data(), (n > 1 && s.size() >= n) ? std::size_t{1} : std::size_t{0}};
}

// The inputs of a demand-rate UGen: constants, controls and earlier UGens,
// with demand-rate sources pulled lazily. A stream ends with NaN.
class DemandInputs {
  public:
    [[nodiscard]] virtual std::size_t len() const noexcept = 0;
    [[nodiscard]] bool is_empty() const noexcept { return len() == 0; }
    [[nodiscard]] virtual bool is_demand(std::size_t i) const noexcept = 0;
    virtual float pull(std::size_t i) noexcept = 0;
    virtual void reset(std::size_t i) noexcept = 0;
    [[nodiscard]] virtual float at(std::size_t i) const noexcept = 0;
    virtual void seek(std::size_t position) noexcept = 0;
    // True when `at(i)` reads the same value at every position of the call
    // (anything but an ar UGen's wire), so a driver reads it once per call.
    [[nodiscard]] virtual bool is_held(std::size_t i) const noexcept = 0;
    // The values `at(i)` reads at positions 0 .. frames-1 of the call, side
    // by side, when input i is an ar UGen's wire; null otherwise. Lets a
    // driver scan a trigger wire without a call per frame.
    [[nodiscard]] virtual const float* frames(std::size_t) const noexcept { return nullptr; }

  protected:
    ~DemandInputs() = default;
};

enum class UGenRate : std::uint8_t { Ir = 0, Kr = 1, Ar = 2, Dr = 3 };

// The rate as definitions and replies write it: "ir", "kr", "ar", "dr".
constexpr std::string_view rate_name(UGenRate r) noexcept {
    switch (r) {
        case UGenRate::Ir:
            return "ir";
        case UGenRate::Kr:
            return "kr";
        case UGenRate::Ar:
            return "ar";
        case UGenRate::Dr:
            return "dr";
    }
    return "";
}

// Per-UGen options compiled from a definition entry.
struct UGenConfig {
    std::optional<std::size_t> fft_size;
    std::optional<std::size_t> partitions;
    std::optional<std::string> path;
    std::optional<std::string> format;
    std::optional<std::string> label;
    std::shared_ptr<const pvprog::PvProgram> mag_expr;
    std::shared_ptr<const pvprog::PvProgram> phase_expr;
    std::optional<std::uint32_t> op;
    std::optional<float> hop;
    std::optional<std::int32_t> wintype;
    std::optional<float> max_delay;  // seconds
    bool loop = false;
};

// The construction context of one synth: its running seed and the audio rate.
struct BuildCtx {
    std::uint64_t seed = 0;
    float sample_rate = 48000.0f;

    // SplitMix64: advances the seed once and returns a never-zero generator state.
    std::uint64_t draw_seed() noexcept {
        seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z = z ^ (z >> 31);
        return z | 1;
    }
};

// UGens built while a synth builds itself sit in the synth's own storage
// instead of in separate heap blocks, so the state its calls write lies next
// to the rest of the synth and shares no cache line with another synth's
// (which another thread may be rendering at the same time).
//
// Every UGen carries a 16-byte header that says where it came from; deleting
// one runs its destructor and gives back heap memory only.
namespace ugen_storage {

// A run of storage, filled front to back. With `begin` null it only counts
// the bytes asked for.
struct Run {
    unsigned char* begin = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
};

// For its lifetime, UGens built on this thread take their storage from
// `run` while it has room (the rest come from the heap). Scopes nest.
class Scope {
  public:
    explicit Scope(Run& run) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    Run* outer_;
};

}  // namespace ugen_storage

class UGen {
  public:
    virtual ~UGen() = default;

    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
    // Over-aligned UGens always come from the heap.
    static void* operator new(std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
    static void operator delete(void* p, std::align_val_t align) noexcept { ::operator delete(p, align); }

    virtual void process(const ProcessCtx& ctx, Inputs inputs, Output out) noexcept = 0;
    // A UGen that overrides done() says so here: the synth asks only these.
    [[nodiscard]] virtual bool can_finish() const noexcept { return false; }
    [[nodiscard]] virtual std::uint8_t done() const noexcept { return 0; }
    [[nodiscard]] virtual bool is_done() const noexcept { return false; }
    virtual void set_done_flag(bool) noexcept {}
    [[nodiscard]] virtual std::size_t latency() const noexcept { return 0; }
    virtual void set_node_id(std::int32_t) noexcept {}
    virtual float demand(const ProcessCtx&, DemandInputs&) noexcept {
        return std::numeric_limits<float>::quiet_NaN();
    }
    virtual void reset_demand(DemandInputs&) noexcept {}
    virtual void drive(const ProcessCtx&, DemandInputs&, Output) noexcept {}
    virtual void command(const UGenCommand&) noexcept {}
    virtual void process_spectral(const ProcessCtx&, Inputs, Output, SpectralChain&) noexcept {}
    virtual void process_spectral_pair(const ProcessCtx&, Inputs, Output, SpectralChain&,
                                       SpectralChain&) noexcept {}
    [[nodiscard]] virtual bool is_reply() const noexcept { return false; }
    virtual void drain_replies(std::int32_t, ReplySink) noexcept {}
};

}  // namespace tarnweave::dsp

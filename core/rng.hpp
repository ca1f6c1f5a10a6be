// Random numbers for the noise UGens, the demand streams and the seeding of
// synths.
//
// `NoiseRng` is a 64-bit xorshift generator with the shift triple 13, 17, 5
// (the 64-bit triple, not the 32-bit 13, 7, 17). It is tiny (one word), has no
// branches, and its state is never 0: xorshift maps a non-zero state to a
// non-zero state, and 0 is its only fixed point, so constructors replace 0.
// Every draw performs exactly one step and reads the new state, so the number
// of steps taken is part of every user's observable behaviour.
//
// Seeds come from SplitMix64: synths draw from their own running state (see
// BuildCtx), the Rand UGen from the process-wide counter `SEED`, and the
// command translator and offline renderer start from `entropy_seed`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnweave::rng {

// The SplitMix64 increment (the golden ratio in 64-bit fixed point).
inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

// The SplitMix64 output function applied to an already advanced state.
constexpr std::uint64_t splitmix_finalise(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class NoiseRng {
  public:
    // A state of 0 would stay 0 forever; it is replaced by 1.
    explicit constexpr NoiseRng(std::uint64_t state) noexcept : state_(state == 0 ? 1 : state) {}

    // One xorshift step; returns the new state.
    constexpr std::uint64_t next_u64() noexcept {
        std::uint64_t s = state_;
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        state_ = s;
        return s;
    }

    // The top 53 bits as a double in [0, 1).
    constexpr double next_unit() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

    // The low 32 bits as a signed integer scaled by 2^-31: a float in [-1, 1]
    // (1.0 itself occurs when the integer rounds up to 2^31 as a float).
    constexpr float next_signed() noexcept {
        const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(next_u64()));
        return static_cast<float>(low) * 0x1p-31f;
    }

    // Bit 0 of the new state.
    constexpr bool next_bit() noexcept { return (next_u64() & 1u) != 0; }

    [[nodiscard]] constexpr std::uint64_t state() const noexcept { return state_; }

  private:
    std::uint64_t state_;
};

// The process-wide seed counter of the Rand UGen. Starts at
// 0x2545F4914F6CDD1D and is advanced only by `draw_process_seed`, so the n-th
// Rand built in a process gets the same generator in every run.
extern std::atomic<std::uint64_t> SEED;
inline constexpr std::uint64_t kSeedCounterStart = 0x2545F4914F6CDD1Dull;

// One SplitMix64 output from `SEED` (one sequentially consistent
// fetch-and-add, so concurrent callers receive distinct values), ORed with 1:
// a generator state that is never 0.
std::uint64_t draw_process_seed() noexcept;

// A fresh 64-bit seed: the wall clock in nanoseconds mixed by SipHash-1-3
// under a per-thread random key whose first half is incremented after each
// use, so two calls differ even within one nanosecond. Never fails.
std::uint64_t entropy_seed() noexcept;

// SipHash with `c` compression and `d` finalisation rounds under the key
// (k0, k1); entropy_seed uses c = 1, d = 3.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes, int c,
                      int d) noexcept;

}  // namespace tarnweave::rng

// What a rendering node or UGen sees of the engine for one call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/dsp/buffer.hpp"
#include "src/dsp/buses.hpp"

namespace tarnweave::dsp {

class OfflineFault;

// A rendering thread's scratch for the wires that live only within one call
// of a synth: kScratchSlots synths rendering side by side, each with up to
// kScratchSlotBlocks blocks of 64 floats.
inline constexpr std::size_t kScratchSlots = 16;
inline constexpr std::size_t kScratchSlotBlocks = 16;
inline constexpr std::size_t kScratchBlocks = kScratchSlots * kScratchSlotBlocks;

struct ProcessCtx {
    Buses* buses = nullptr;
    const BufferRef* buffers = nullptr;  // the engine's pool, indexed by buffer number
    std::size_t buffer_count = 0;
    std::size_t offset = 0;  // first frame of this call inside the 64-frame block
    std::size_t frames = 0;  // frames covered; offset + frames <= 64
    float rate = 0.0f;       // rate of the UGen's own output
    float sample_rate = 0.0f;
    // The calling thread's scratch (kScratchBlocks blocks, 64-byte aligned),
    // or null: synths then keep every wire in their own storage. Only a
    // thread that renders a synth on every call should bring one.
    float* scratch = nullptr;
    // Set by a caller whose every call of the UGen at hand hands it the same
    // input slices, each one value that never changes (the definition's
    // constants): what the UGen made of its inputs holds from call to call.
    bool constant_inputs = false;
    // Set by an offline render, which no device clock paces: a UGen fed by
    // or feeding a thread of its own waits for that thread instead of
    // outputting zeros or dropping samples. The real-time path never sets it.
    bool offline = false;
    // Offline only: where a UGen that gives up waiting for its thread says
    // so, which fails the render. Null in real time.
    OfflineFault* fault = nullptr;

    // The buffer in slot `n`, or null for an empty or missing slot.
    [[nodiscard]] const Buffer* buffer(std::size_t n) const noexcept {
        return n < buffer_count ? buffers[n].get() : nullptr;
    }
};

// The argument of a UGen command: up to 8 numbers and the hash of the command word.
struct UGenCommand {
    float values[8] = {};
    std::uint32_t key = 0;  // FNV-1a 32-bit hash of the command word
    std::uint8_t count = 0;

    static constexpr std::uint32_t hash(const char* word, std::size_t len) noexcept {
        std::uint32_t h = 0x811C9DC5u;
        for (std::size_t i = 0; i < len; ++i) {
            h ^= static_cast<unsigned char>(word[i]);
            h *= 0x01000193u;
        }
        return h;
    }
};

}  // namespace tarnweave::dsp

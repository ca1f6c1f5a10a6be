// The engine's bus storage as every synth sees it.
//
// Audio buses are blocks of 64 samples, zeroed at the start of every block.
// Only the buses handed out for writing since the last clearing can hold
// anything but zeros, so only those are cleared: every write goes through
// audio_bus(), which marks its bus; readers take audio_in(), which does not.
// Control buses are single floats shared without a lock between the audio
// thread, the server thread and (through a segment) other processes; each
// value is read and written whole, through relaxed atomic access.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/aligned_blocks.hpp"

namespace tarnweave::dsp {

// Audio buses whose writes are tracked; any beyond are cleared every time.
inline constexpr std::size_t kTrackedAudioBuses = 128;

struct Buses {
    AlignedBlocks audio;  // audio.count() buses of 64 samples
    // Per audio bus: handed out for writing since the last clear_audio().
    // Threads of a parallel stage mark different buses, and marks are plain
    // relaxed byte loads and stores.
    std::array<std::uint8_t, kTrackedAudioBuses> written{};

    std::shared_ptr<void> control_owner;  // keeps the control memory alive (segment or heap)
    float* control = nullptr;
    std::size_t control_count = 0;

    [[nodiscard]] std::size_t audio_count() const noexcept { return audio.count(); }
    // Bus i for writing (and reading).
    [[nodiscard]] float* audio_bus(std::size_t i) noexcept {
        if (i < kTrackedAudioBuses) {
            // Stored only when not yet marked: the line of marks stays shared
            // between the threads of a stage instead of bouncing on every write.
            std::atomic_ref<std::uint8_t> mark(written[i]);
            if (mark.load(std::memory_order_relaxed) == 0) mark.store(1, std::memory_order_relaxed);
        }
        return audio.block(i);
    }
    // Bus i for reading only.
    [[nodiscard]] const float* audio_in(std::size_t i) const noexcept { return audio.block(i); }

    // Zeroes every bus that may hold anything else. Not while a stage runs.
    void clear_audio() noexcept {
        static_assert(kTrackedAudioBuses % 8 == 0);
        const std::size_t n = audio_count();
        const std::size_t tracked = std::min(n, kTrackedAudioBuses);
        // The marked buses, passing over eight unwritten ones at a time.
        for (std::size_t i = 0; i < tracked; i += 8) {
            std::uint64_t marks;
            std::memcpy(&marks, written.data() + i, sizeof marks);
            if (marks == 0) continue;
            for (std::size_t b = i; b < std::min(i + 8, tracked); ++b) {
                if (written[b] == 0) continue;
                written[b] = 0;
                audio.zero_block(b);
            }
        }
        for (std::size_t b = tracked; b < n; ++b) audio.zero_block(b);
    }

    [[nodiscard]] float control_value(std::size_t i) const noexcept {
        return std::atomic_ref<float>(control[i]).load(std::memory_order_relaxed);
    }
    void set_control_value(std::size_t i, float v) noexcept {
        std::atomic_ref<float>(control[i]).store(v, std::memory_order_relaxed);
    }
};

}  // namespace tarnweave::dsp

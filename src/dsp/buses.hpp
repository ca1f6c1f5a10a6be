// The engine's bus storage as every synth sees it.
//
// Audio buses are blocks of 64 samples, zeroed at the start of every block.
// Control buses are single floats shared without a lock between the audio
// thread, the server thread and (through a segment) other processes; each
// value is read and written whole, through relaxed atomic access.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "core/aligned_blocks.hpp"

namespace tarnweave::dsp {

struct Buses {
    AlignedBlocks audio;  // audio.count() buses of 64 samples

    std::shared_ptr<void> control_owner;  // keeps the control memory alive (segment or heap)
    float* control = nullptr;
    std::size_t control_count = 0;

    [[nodiscard]] std::size_t audio_count() const noexcept { return audio.count(); }
    [[nodiscard]] float* audio_bus(std::size_t i) noexcept { return audio.block(i); }

    [[nodiscard]] float control_value(std::size_t i) const noexcept {
        return std::atomic_ref<float>(control[i]).load(std::memory_order_relaxed);
    }
    void set_control_value(std::size_t i, float v) noexcept {
        std::atomic_ref<float>(control[i]).store(v, std::memory_order_relaxed);
    }
};

}  // namespace tarnweave::dsp

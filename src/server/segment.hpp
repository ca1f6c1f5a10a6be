// The shared-memory region: header clocks, two packet rings, control buses,
// the bus-to-tap table, peak meters and tap rings.
//
// Either a shared file mapping (so other processes can map the same file) or
// a zeroed heap block with the same layout. Fixed in size for its whole life;
// nothing on it allocates. Shared by reference count; the last holder unmaps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace tarnweave::engine {

class Segment {
  public:
    static constexpr std::uint32_t kAbiVersion = 6;
    static constexpr std::size_t kRingData = 65536;
    static constexpr std::size_t kRingBytes = 64 + kRingData;
    static constexpr std::size_t kBusSlots = 128;
    static constexpr std::size_t kControlOffset = 131264;

    static Result<std::shared_ptr<Segment>> create_full(const std::string& path, std::size_t control_buses,
                                                        std::size_t taps, std::size_t tap_frames);
    static std::shared_ptr<Segment> in_memory_full(std::size_t control_buses, std::size_t taps,
                                                   std::size_t tap_frames);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    static std::size_t total_size(std::size_t control_buses, std::size_t taps,
                                  std::size_t tap_frames) noexcept;

    [[nodiscard]] std::uint8_t* base() noexcept { return base_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t control_bus_count() const noexcept { return control_buses_; }
    [[nodiscard]] std::size_t tap_count() const noexcept { return taps_; }
    [[nodiscard]] std::size_t tap_frames() const noexcept { return tap_frames_; }

    [[nodiscard]] float* control_buses() noexcept { return reinterpret_cast<float*>(base_ + kControlOffset); }
    [[nodiscard]] std::int32_t* bus_tap_table() noexcept {
        return reinterpret_cast<std::int32_t*>(base_ + kControlOffset + 4 * control_buses_);
    }
    [[nodiscard]] float* meters() noexcept {
        return reinterpret_cast<float*>(base_ + kControlOffset + 4 * control_buses_ + 512);
    }
    [[nodiscard]] float* tap_samples(std::size_t t) noexcept {
        return reinterpret_cast<float*>(tap_header(t) + 64);
    }
    [[nodiscard]] std::atomic_ref<std::uint64_t> tap_write_pos(std::size_t t) noexcept {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(tap_header(t)));
    }

    // Header fields written by the engine.
    void set_sample_rate(double rate) noexcept;
    void set_frame_clock(std::uint64_t frames) noexcept {
        u64_at(16).store(frames, std::memory_order_release);
    }
    void set_transport_pos(std::uint64_t frames) noexcept {
        u64_at(48).store(frames, std::memory_order_release);
    }
    [[nodiscard]] double sample_rate() noexcept;
    [[nodiscard]] std::uint64_t frame_clock() noexcept { return u64_at(16).load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t transport_pos() noexcept {
        return u64_at(48).load(std::memory_order_acquire);
    }

    // Copies the n newest samples of tap t into dst. Refused (false) for a bad
    // tap or n outside 1..tap_frames/2, or while fewer than n samples exist;
    // the second value is the write position the copy ends at.
    std::pair<bool, std::uint64_t> tap_read_latest(std::size_t t, float* dst, std::size_t n) noexcept;

  private:
    Segment(std::uint8_t* base, std::size_t size, bool mapped, std::size_t cb, std::size_t taps,
            std::size_t frames);
    void write_header() noexcept;
    std::uint8_t* tap_header(std::size_t t) noexcept;
    std::atomic_ref<std::uint64_t> u64_at(std::size_t off) noexcept {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + off));
    }

    std::uint8_t* base_;
    std::size_t size_;
    bool mapped_;
    std::size_t control_buses_;
    std::size_t taps_;
    std::size_t tap_frames_;
};

}  // namespace tarnweave::engine

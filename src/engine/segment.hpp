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
#include <span>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace tarnweave::platform {
class GuardedMapping;
}

namespace tarnweave::engine {

class Segment {
  public:
    static constexpr std::uint32_t kAbiVersion = 6;
    static constexpr std::size_t kRingData = 65536;
    static constexpr std::size_t kRingBytes = 64 + kRingData;
    static constexpr std::size_t kBusSlots = 128;
    static constexpr std::size_t kControlOffset = 131264;
    // The two packet rings, by the offset of their headers: ring A carries
    // packets from the client to the server, ring B the replies.
    static constexpr std::size_t kRingA = 64;
    static constexpr std::size_t kRingB = 64 + kRingBytes;
    // The longest packet a ring record holds (the record then fills the ring).
    static constexpr std::size_t kMaxRingPacket = kRingData - 4;

    // What the reader of a ring finds at its tail, before taking anything.
    struct RingPeek {
        enum class Kind : std::uint8_t {
            empty,   // nothing published
            bad,     // the positions or the length word cannot be a published record
            record,  // a whole record of `length` bytes
        };
        Kind kind = Kind::empty;
        std::uint32_t length = 0;
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
    };

    // What one ring read found.
    struct RingRead {
        enum class Kind : std::uint8_t {
            empty,      // nothing published
            discarded,  // a bad record: everything published was skipped
            packet,     // `length` bytes copied
        };
        Kind kind = Kind::empty;
        std::size_t length = 0;
    };

    // The file is created with mode 0600 and never through a symbolic link;
    // an existing file is taken over (truncated and zeroed) only when it is
    // a regular file of this user that is empty or already holds a segment,
    // and its mode becomes 0600. The segment holds an advisory lock on the file for its whole life, taken
    // before anything is written: a file another holder has locked (a server
    // running on it) is refused untouched.
    // The mapping is guarded: when another process cuts the file short, the
    // first access past its new end leaves the segment on private zeroed
    // pages instead of ending the process, and `cut_off` turns true.
    static Result<std::shared_ptr<Segment>> create_full(const std::string& path, std::size_t control_buses,
                                                        std::size_t taps, std::size_t tap_frames);
    static std::shared_ptr<Segment> in_memory_full(std::size_t control_buses, std::size_t taps,
                                                   std::size_t tap_frames);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    static std::size_t total_size(std::size_t control_buses, std::size_t taps,
                                  std::size_t tap_frames) noexcept;
    // Refuses sizes the layout cannot describe: a count past the header's
    // 32-bit fields, or a total past what the process can address.
    static Status check_sizes(std::size_t control_buses, std::size_t taps, std::size_t tap_frames);

    [[nodiscard]] std::uint8_t* base() noexcept { return base_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t control_bus_count() const noexcept { return control_buses_; }
    [[nodiscard]] std::size_t tap_count() const noexcept { return taps_; }
    [[nodiscard]] std::size_t tap_frames() const noexcept { return tap_frames_; }
    // Whether the file under a file mapping was cut short and the segment
    // now lies on private pages that no other process sees (see
    // create_full). Always false for a heap block.
    [[nodiscard]] bool cut_off() const noexcept;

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
    // the second value is the write position the copy ends at. A copy the
    // writer may have overtaken is taken again, kTapReadAttempts times at
    // most; then the read is refused.
    std::pair<bool, std::uint64_t> tap_read_latest(std::size_t t, float* dst, std::size_t n) noexcept;
    static constexpr int kTapReadAttempts = 8;

    // ---- the packet rings (one writer and one reader per ring) ----------------
    // Appends one record holding `packet`; false (nothing written) when the
    // packet is empty, longer than kMaxRingPacket or the ring lacks room.
    bool ring_write(std::size_t ring, std::span<const std::uint8_t> packet) noexcept;
    // Looks at the next record without taking it. The other end writes the
    // head, the length words and, in another process, may write the tail as
    // well: nothing of it is used before it is bounded by the ring's size.
    [[nodiscard]] RingPeek ring_peek(std::size_t ring) noexcept;
    // Takes the next record into `buf`. A record with length 0, longer than
    // `buf` or not wholly published, or positions more than a ring apart,
    // mean the ring is out of step with its writer: everything published is
    // discarded.
    RingRead ring_read(std::size_t ring, std::span<std::uint8_t> buf) noexcept;
    // The bytes the record of a `length`-byte packet occupies.
    static constexpr std::uint32_t record_size(std::size_t length) noexcept {
        return static_cast<std::uint32_t>(4 + (length + 3) / 4 * 4);
    }
    // The write (head) and read (tail) positions of a ring.
    [[nodiscard]] std::atomic_ref<std::uint32_t> ring_head(std::size_t ring) noexcept {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + ring));
    }
    [[nodiscard]] std::atomic_ref<std::uint32_t> ring_tail(std::size_t ring) noexcept {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base_ + ring + 4));
    }

  private:
    Segment(std::uint8_t* base, std::size_t size, int lock_fd,
            std::unique_ptr<platform::GuardedMapping> guard, std::size_t cb, std::size_t taps,
            std::size_t frames);
    void write_header() noexcept;
    std::uint8_t* tap_header(std::size_t t) noexcept;
    std::uint8_t* ring_data(std::size_t ring) noexcept { return base_ + ring + 64; }
    std::atomic_ref<std::uint64_t> u64_at(std::size_t off) noexcept {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + off));
    }

    std::uint8_t* base_;
    std::size_t size_;
    int lock_fd_;  // a file mapping: the open file that holds the lock; -1 for a heap block
    std::unique_ptr<platform::GuardedMapping> guard_;  // a file mapping's guard; null for a heap block
    std::size_t control_buses_;
    std::size_t taps_;
    std::size_t tap_frames_;
};

}  // namespace tarnweave::engine

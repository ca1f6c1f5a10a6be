// Node-id ranges and the allocator that hands out ids inside them.
//
// Ids above 1000 are split into three adjacent ranges computed from the
// configured maximum node count, so that ids the server picks itself never
// collide with ids clients pick. Inside the server's ranges a `Registry`
// hands out runs of consecutive ids; the same type reserves private bus
// numbers. A registry is used from one thread only; it takes no lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnweave {

// The id ranges for a maximum of n nodes (0 counts as 1): clients own
// [1000, 1000+4n), the server's automatic ids are [1000+4n, 1000+6n), MIDI
// voices [1000+6n, 1000+8n). Ids below 1000 and from 1000+8n up belong to no
// range. The field order is part of the client library's wire layout.
struct NodeIdPartition {
    std::uint64_t client_base = 0;
    std::uint64_t client_count = 0;
    std::uint64_t auto_base = 0;
    std::uint64_t auto_count = 0;
    std::uint64_t midi_base = 0;
    std::uint64_t midi_count = 0;

    [[nodiscard]] static NodeIdPartition from_max_nodes(std::uint64_t max_nodes) noexcept;

    friend bool operator==(const NodeIdPartition&, const NodeIdPartition&) = default;
};

// What `Registry::release` did; the client library's C interface reports
// these as -1, -2 and 0.
enum class ReleaseOutcome { OutOfRange, NotInUse, Released };

// An allocator of runs of consecutive ids. The bounded form keeps one byte
// per id of [base, base+capacity) and never allocates after construction;
// the counter form only counts upwards and keeps no per-id record.
class Registry {
  public:
    // Bounded form with `capacity` free slots; capacity 0 never allocates.
    Registry(std::int64_t base, std::uint64_t capacity);
    [[nodiscard]] static Registry bounded(std::int64_t base, std::uint64_t capacity) {
        return Registry(base, capacity);
    }
    // Counter form: hands out base, base+k, ... and never fails.
    [[nodiscard]] static Registry counter(std::int64_t base);

    // Reserves `count` consecutive ids (0 counts as 1) and returns the first,
    // or nothing when no run that long is free (the registry is unchanged).
    [[nodiscard]] std::optional<std::int64_t> alloc(std::uint64_t count);
    // Gives back `count` ids (0 counts as 1) from `first`. A run of which any
    // id is free is not released at all.
    ReleaseOutcome release(std::int64_t first, std::uint64_t count);
    // Frees every id. The counter form keeps counting from where it was, so
    // ids handed out before are never handed out again.
    void clear() noexcept;
    // Bounded form: the next search starts at `cursor` again (a value
    // cursor() gave, clamped to the capacity), so that allocations given
    // back in reverse order leave the registry as it was before them. The
    // counter form ignores it.
    void rewind(std::uint64_t cursor) noexcept {
        if (!counter_) cursor_ = std::min<std::uint64_t>(cursor, slots_.size());
    }

    // Ids currently handed out (`used` / `in_use`).
    [[nodiscard]] std::uint64_t in_use() const noexcept { return in_use_; }
    [[nodiscard]] std::int64_t base() const noexcept { return base_; }
    [[nodiscard]] bool is_counter() const noexcept { return counter_; }
    // Bounded form: the number of slots; counter form: 0.
    [[nodiscard]] std::uint64_t capacity() const noexcept { return slots_.size(); }
    // Bounded form: the slot where the next search starts. Counter form: the
    // next id minus base.
    [[nodiscard]] std::uint64_t cursor() const noexcept { return cursor_; }
    // Bounded form: whether `id` is inside the range and allocated.
    [[nodiscard]] bool is_allocated(std::int64_t id) const noexcept;

  private:
    Registry() = default;
    // First free window of k slots starting at or after `from`, or nothing.
    [[nodiscard]] std::optional<std::uint64_t> find_run(std::uint64_t from, std::uint64_t k) const noexcept;

    std::int64_t base_ = 0;
    bool counter_ = false;
    std::vector<std::uint8_t> slots_;  // bounded form: 1 = allocated
    std::uint64_t cursor_ = 0;         // bounded: next search start; counter: next id - base
    std::uint64_t in_use_ = 0;
};

}  // namespace tarnweave

// Zeroed, 64-byte aligned storage for a number of 64-sample blocks.
//
// Audio buses, synth wires and local buses are all made of such blocks. The
// owner is move-only so that nothing big is copied by accident. The storage is
// a plain allocation 64 bytes larger than the blocks, aligned by hand: an
// aligned allocation splits and frees chunks inside the allocator, which made
// it the dearest part of building a synth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace tarnweave {

inline constexpr std::size_t kBlockFrames = 64;

class AlignedBlocks {
  public:
    AlignedBlocks() = default;
    explicit AlignedBlocks(std::size_t blocks)
        : AlignedBlocks(blocks, blocks == 0 ? nullptr : ::operator new[](raw_bytes(blocks))) {}
    // Storage over `raw`, an allocation that a storage of the same number of
    // blocks gave up (take_raw); zeroed again.
    AlignedBlocks(std::size_t blocks, void* raw) noexcept : raw_(raw), count_(blocks) {
        if (raw_ == nullptr) {
            count_ = 0;
            return;
        }
        const auto addr = reinterpret_cast<std::uintptr_t>(raw_);
        data_ = reinterpret_cast<float*>((addr + kAlign - 1) & ~std::uintptr_t{kAlign - 1});
        std::memset(data_, 0, bytes());
    }
    ~AlignedBlocks() { release(); }
    AlignedBlocks(AlignedBlocks&& o) noexcept : raw_(o.raw_), data_(o.data_), count_(o.count_) {
        o.raw_ = nullptr;
        o.data_ = nullptr;
        o.count_ = 0;
    }
    AlignedBlocks& operator=(AlignedBlocks&& o) noexcept {
        if (this != &o) {
            release();
            raw_ = o.raw_;
            data_ = o.data_;
            count_ = o.count_;
            o.raw_ = nullptr;
            o.data_ = nullptr;
            o.count_ = 0;
        }
        return *this;
    }
    AlignedBlocks(const AlignedBlocks&) = delete;
    AlignedBlocks& operator=(const AlignedBlocks&) = delete;

    [[nodiscard]] std::size_t count() const noexcept { return count_; }
    [[nodiscard]] float* block(std::size_t i) noexcept { return data_ + i * kBlockFrames; }
    [[nodiscard]] const float* block(std::size_t i) const noexcept { return data_ + i * kBlockFrames; }
    [[nodiscard]] float* data() noexcept { return data_; }
    void zero() noexcept {
        if (data_) std::memset(data_, 0, bytes());
    }
    // Zeroes block i with plain vector stores: a memset of one block
    // compiles to `rep stos`, which takes longer to start than the stores.
    void zero_block(std::size_t i) noexcept {
        using V = float __attribute__((vector_size(64), may_alias));
        static_assert(kAlign % sizeof(V) == 0 && kBlockFrames * sizeof(float) == 4 * sizeof(V));
        V* v = reinterpret_cast<V*>(block(i));
        v[0] = V{};
        v[1] = V{};
        v[2] = V{};
        v[3] = V{};
    }
    // The size of the allocation behind a storage of `blocks` blocks.
    static constexpr std::size_t raw_bytes(std::size_t blocks) noexcept {
        return blocks * kBlockFrames * sizeof(float) + kAlign;
    }
    // Gives up the allocation (to be freed with operator delete[], or handed
    // to a new storage of as many blocks) and leaves the storage empty.
    [[nodiscard]] void* take_raw() noexcept {
        data_ = nullptr;
        count_ = 0;
        return std::exchange(raw_, nullptr);
    }

  private:
    static constexpr std::size_t kAlign = 64;
    std::size_t bytes() const noexcept { return count_ * kBlockFrames * sizeof(float); }
    void release() noexcept {
        ::operator delete[](raw_);
        raw_ = nullptr;
        data_ = nullptr;
    }
    void* raw_ = nullptr;  // what the allocator gave; data_ is its first aligned address
    float* data_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace tarnweave

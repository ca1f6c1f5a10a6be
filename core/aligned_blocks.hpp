// Zeroed, 64-byte aligned storage for a number of 64-sample blocks.
//
// Audio buses, synth wires and local buses are all made of such blocks. The
// owner is move-only so that nothing big is copied by accident.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

namespace tarnweave {

inline constexpr std::size_t kBlockFrames = 64;

class AlignedBlocks {
  public:
    AlignedBlocks() = default;
    explicit AlignedBlocks(std::size_t blocks) : count_(blocks) {
        if (blocks == 0) return;
        data_ = static_cast<float*>(::operator new[](bytes(), std::align_val_t{64}));
        std::memset(data_, 0, bytes());
    }
    ~AlignedBlocks() { release(); }
    AlignedBlocks(AlignedBlocks&& o) noexcept : data_(o.data_), count_(o.count_) {
        o.data_ = nullptr;
        o.count_ = 0;
    }
    AlignedBlocks& operator=(AlignedBlocks&& o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_;
            count_ = o.count_;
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

  private:
    std::size_t bytes() const noexcept { return count_ * kBlockFrames * sizeof(float); }
    void release() noexcept {
        if (data_) ::operator delete[](data_, std::align_val_t{64});
        data_ = nullptr;
    }
    float* data_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace tarnweave

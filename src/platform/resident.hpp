// Large zeroed memory made resident in the background.
//
// With the process's memory locked (lock_memory), every mapping is filled
// with zeroed, resident pages while it is made: for tens of megabytes that
// is tens of milliseconds on the thread that asked, which for a synth's
// memory is the server thread every client waits on. A late-resident block
// is mapped at once with none of its pages present (still locked, page by
// page, as they come), and a background thread brings its pages in, a slice
// at a time; `ready()` says when every page is there. Until then the block
// may be written by its maker (each page it touches comes in on that
// thread), but the audio thread must not touch the pages the maker left
// alone: a page fault there could wait on the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace tarnweave::rt {

// True once lock_memory has locked present and future pages.
[[nodiscard]] bool memory_locked() noexcept;

class LateResident {
  public:
    LateResident(const LateResident&) = delete;
    LateResident& operator=(const LateResident&) = delete;
    // Unmaps the block.
    ~LateResident();

    // A zeroed block of `bytes` whose pages a background thread brings in;
    // nullptr when the system refuses the mapping. Only while memory is
    // locked: otherwise pages come in as they are touched anyway, and an
    // ordinary allocation does.
    [[nodiscard]] static std::shared_ptr<LateResident> map(std::size_t bytes);

    void* data() const noexcept { return data_; }
    std::size_t bytes() const noexcept { return bytes_; }
    // Every page is resident (acquire: what the background thread did is
    // seen). Lock-free, for the audio thread.
    bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }

    // Waits until ready or `timeout_ms` passed (tests and the embedding
    // host's teardown); true when ready.
    bool wait_ready(int timeout_ms) const;

  private:
    friend class ResidentFiller;
    LateResident(void* data, std::size_t bytes) : data_(data), bytes_(bytes) {}
    // Brings in the next slice; false once the block is whole or gone.
    bool fill_slice();

    void* const data_;
    const std::size_t bytes_;
    std::size_t filled_ = 0;  // the filler's alone
    std::atomic<bool> ready_{false};
};

// What a synth or a line keeps of its late-resident memory: the block (or
// none, when its memory was there from the start) and whether the rendering
// thread has seen it ready. `in()` is lock-free and, once true, a plain
// flag read.
class ResidentGate {
  public:
    ResidentGate() = default;
    explicit ResidentGate(std::shared_ptr<LateResident> block) noexcept
        : block_(std::move(block)), in_(block_ == nullptr) {}

    // Every page is in; the rendering thread's own call.
    bool in() noexcept {
        if (!in_ && block_->ready()) in_ = true;
        return in_;
    }
    const LateResident* block() const noexcept { return block_.get(); }

  private:
    std::shared_ptr<LateResident> block_;
    bool in_ = true;
};

}  // namespace tarnweave::rt

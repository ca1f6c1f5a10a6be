// How an offline render learns that a UGen gave up on a thread of its own
// (a disk stream that stopped moving): the UGen raises a text here, and the
// renderer, which looks between blocks, fails the render with it.
//
// Raised from whichever thread renders the UGen (the render thread or a DSP
// worker), so it allocates nothing and takes no lock: the first text is
// kept, cut to the capacity, and later ones are dropped.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace tarnweave::dsp {

class OfflineFault {
  public:
    // The concatenation of `parts`, unless a text was raised before.
    void raise(std::initializer_list<std::string_view> parts) noexcept {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
        std::size_t n = 0;
        for (const std::string_view p : parts) {
            const std::size_t take = std::min(p.size(), text_.size() - n);
            std::memcpy(text_.data() + n, p.data(), take);
            n += take;
        }
        size_ = n;
        raised_.store(true, std::memory_order_release);
    }

    // The raised text, once there is one.
    [[nodiscard]] std::optional<std::string_view> text() const noexcept {
        if (!raised_.load(std::memory_order_acquire)) return std::nullopt;
        return std::string_view(text_.data(), size_);
    }

  private:
    std::atomic<bool> claimed_{false};
    std::atomic<bool> raised_{false};
    std::size_t size_ = 0;
    // A path of the longest kind and a sentence about it.
    std::array<char, 4096 + 256> text_{};
};

}  // namespace tarnweave::dsp

// The memory a synth's UGens may take for their rings (delay lines), and the
// refusal a synth gets when they would take more, or when the memory cannot
// be had.
//
// A synth opens one RingBudget on the server thread while it builds its
// UGens; each UGen that makes a ring counts its bytes against it first. A
// UGen built outside any synth counts against a budget of its own.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tarnweave::dsp {

// What the rings of one synth hold at most, in bytes.
inline constexpr std::size_t kSynthRingBudgetBytes = std::size_t{128} << 20;

// Why a synth could not be built. The text is the reason its client is
// given; nothing of the synth stays.
class BuildRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RingBudget {
  public:
    RingBudget() noexcept : outer_(current()) { current() = this; }
    ~RingBudget() { current() = outer_; }
    RingBudget(const RingBudget&) = delete;
    RingBudget& operator=(const RingBudget&) = delete;

    // Counts `bytes` of ring memory against the budget open on this thread;
    // throws BuildRefused when the rings would pass it.
    static void take(std::size_t bytes) {
        RingBudget alone;
        RingBudget& b = alone.outer_ != nullptr ? *alone.outer_ : alone;
        if (bytes > b.left_) throw over_budget();
        b.left_ -= bytes;
    }
    // The refusal of rings past the budget.
    [[nodiscard]] static BuildRefused over_budget() {
        return BuildRefused("delay lines need more than the " + std::to_string(kSynthRingBudgetBytes >> 20) +
                            " MiB a synth may hold");
    }

    [[nodiscard]] std::size_t left() const noexcept { return left_; }

  private:
    static RingBudget*& current() noexcept {
        thread_local RingBudget* open = nullptr;
        return open;
    }

    std::size_t left_ = kSynthRingBudgetBytes;
    RingBudget* outer_;
};

}  // namespace tarnweave::dsp

// The memory a synth's UGens may take for their rings (delay lines), and the
// refusal a synth gets when they would take more, or when the memory cannot
// be had.
//
// A synth opens one RingBudget on the server thread while it builds its
// UGens; each UGen that makes a ring counts its bytes against it first. A
// UGen built outside any synth counts against a budget of its own. The rings
// of all synths of the process together count against RingTotal, so that
// many synths, each within its budget, cannot take all the memory there is.
#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "src/dsp/held_memory.hpp"

namespace tarnweave::dsp {

// What the rings of one synth hold at most, in bytes.
inline constexpr std::size_t kSynthRingBudgetBytes = std::size_t{128} << 20;

// What the rings of every synth of the process hold at most together, in
// bytes.
inline constexpr std::size_t kTotalRingBudgetBytes = std::size_t{2} << 30;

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

// The ring memory alive in the process: the synth-memory kind of the ledger
// of held memory (held_memory.hpp), bounded at kTotalRingBudgetBytes and
// within the ledger's total. A ring takes its bytes as it is made (on the
// thread that builds synths) and gives them back as it is freed (wherever
// the synth is dropped): a lock-free count, no more.
class RingTotal {
  public:
    // Takes `bytes`; throws BuildRefused, taking nothing, when the rings
    // alive would pass kTotalRingBudgetBytes or the ledger its total.
    static void take(std::size_t bytes) {
        if (HeldMemory::try_take(Held::synth_memory, bytes)) return;
        const std::uint64_t held = HeldMemory::held(Held::synth_memory);
        if (held > kTotalRingBudgetBytes || bytes > kTotalRingBudgetBytes - held) {
            throw BuildRefused("delay lines of all synths together would pass the " +
                               std::to_string(kTotalRingBudgetBytes >> 20) + " MiB the server holds for them");
        }
        throw BuildRefused(HeldMemory::full_text());
    }
    static void give_back(std::size_t bytes) noexcept { HeldMemory::give_back(Held::synth_memory, bytes); }
    [[nodiscard]] static std::size_t held() noexcept { return HeldMemory::held(Held::synth_memory); }
};

}  // namespace tarnweave::dsp

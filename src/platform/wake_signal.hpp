// Another thread's wake-up, seen from the threads that signal it: a
// duplicate of the loop's eventfd descriptor, owned here, so that a
// signalling thread that outlives the loop (the detached connection threads
// of the stream transports, the MIDI port's callback) never writes into a
// descriptor number the process has since reused for something else.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/result.hpp"

namespace tarnweave::platform {

class WakeSignal {
  public:
    // Duplicates the eventfd `fd`; the system's error text when it cannot.
    static Result<std::shared_ptr<const WakeSignal>> of(int fd);
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Counts the signal, then one non-blocking write: never waits, safe
    // from any thread. A counter at its limit refuses the write, and then
    // wake-ups are pending anyway.
    void signal() const noexcept;
    // Signals so far: the woken thread compares it with what it saw when it
    // last took its inputs, to learn whether something was queued since
    // without a system call.
    [[nodiscard]] std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

  private:
    explicit WakeSignal(int fd) noexcept : fd_(fd) {}
    int fd_;
    mutable std::atomic<std::uint64_t> count_{0};
};

}  // namespace tarnweave::platform

// The server loop's wake-up: an eventfd the loop waits on beside its UDP
// socket. The engine signals it after a block that handed the loop node
// events, UGen replies or garbage, and the embedding host after each command
// it writes into the shared-memory ring, so that neither waits for the end
// of the loop's receive time-out.
//
// The descriptor exists only once a loop has opened it. Until then, and for
// good where nothing runs a loop (the offline renderer, engines on their
// own), signalling is one atomic load: no system call.
#pragma once

#include <atomic>

#include "core/result.hpp"

namespace tarnweave::engine {

class LoopWake {
  public:
    LoopWake() = default;
    ~LoopWake();
    LoopWake(const LoopWake&) = delete;
    LoopWake& operator=(const LoopWake&) = delete;

    // Makes the descriptor on the first call and returns it (the same one on
    // later calls); the system's error text when it cannot. Only the thread
    // that runs the loop calls this.
    Result<int> open();
    // The descriptor, or -1 while none is open.
    [[nodiscard]] int fd() const noexcept { return fd_.load(std::memory_order_acquire); }
    [[nodiscard]] bool is_open() const noexcept { return fd() >= 0; }

    // Wakes the loop: one non-blocking write, or nothing while no descriptor
    // is open. Any thread may call it, the audio thread included.
    void signal() const noexcept;
    // Takes every pending wake-up, so that the loop's next wait sleeps.
    void clear() const noexcept;

  private:
    std::atomic<int> fd_{-1};
};

}  // namespace tarnweave::engine

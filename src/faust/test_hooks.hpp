// Hooks for the tests only: a finished compile waits for the server thread
// to collect it, and a test needs that wait to be long enough to act in it.
#pragma once

#include <cstddef>

namespace tarnweave::faust {

// While held, `CompilerThread::try_collect` of every compile thread of this
// process hands out nothing; finished results wait, as they do for a busy
// server thread.
void hold_results_for_tests(bool held) noexcept;
// The finished results of every compile thread of this process not yet
// collected.
[[nodiscard]] std::size_t results_waiting_for_tests() noexcept;

}  // namespace tarnweave::faust

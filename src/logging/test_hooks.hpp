// Hooks for the logging tests only: the program installs its logger once per
// process, and tests need to install it again under other environments.
#pragma once

namespace tarnweave::logging {

// Uninstalls the logger and forgets its state, as if `init` had never run.
// Not thread-safe against concurrent logging; call between test cases.
void reset_for_tests();

}  // namespace tarnweave::logging

// One logger for the whole test program, at the default level, installed
// before any server thread runs, for tests that read the server's warnings
// from stderr. Including this header registers it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/logging/logging.hpp"
#include "src/logging/test_hooks.hpp"

namespace tarnweave::oscserver::testing {

class LoggingEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        ::unsetenv(logging::kFilterEnvVar);
        logging::reset_for_tests();
        logging::init(0);
    }
};

inline const auto* const kLoggingEnv = ::testing::AddGlobalTestEnvironment(new LoggingEnv);

}  // namespace tarnweave::oscserver::testing

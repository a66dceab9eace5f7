// For test programs: a global environment that, before the program exits,
// waits until the process-wide runner has no job in flight. Background tasks
// of a finished test may still be winding down, and they must not run while
// the program's static values (fixed errors among them) are destroyed.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "wendrel/concurrency/runner.h"

namespace wendrel::concurrency::testing {

class QuiesceDefaultRunner : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      const RunnerMetrics m = DefaultRunner().Metrics();
      if (m.live == m.idle && m.queued == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

inline ::testing::Environment* const kQuiesceDefaultRunner =
    ::testing::AddGlobalTestEnvironment(new QuiesceDefaultRunner);

}  // namespace wendrel::concurrency::testing

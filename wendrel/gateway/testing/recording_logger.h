// A logger for the gateway's tests that keeps the message of every line.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/logger.h"

namespace wendrel::gateway::testing {

// Funnels the four log levels into one list in call order, keeping the message but neither its
// level nor its arguments. One mutex covers writers and readers, so a test may read while other
// threads log.
class RecordingLogger : public actor::Logger {
 public:
  void Debug(std::string_view m, const actor::LogArgs&, std::source_location) override { Add(m); }
  void Error(std::string_view m, const actor::LogArgs&, std::source_location) override { Add(m); }
  void Info(std::string_view m, const actor::LogArgs&, std::source_location) override { Add(m); }
  void Warn(std::string_view m, const actor::LogArgs&, std::source_location) override { Add(m); }

  // Returns a copy taken under the lock; lines logged later don't appear in it.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Compares whole messages: "open" doesn't count "open failed".
  int Count(std::string_view m) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), m));
  }

 private:
  void Add(std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(m);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace wendrel::gateway::testing

// What a fake project or workspace in the agent's tests was asked, one line
// a call, in order. `mu` also guards what a test's own record adds.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillnest::agent::testing {

struct CallRecord {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu

  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool Saw(std::string_view prefix) {
    for (const std::string& c : Calls()) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu);
    calls.clear();
  }
};

}  // namespace quillnest::agent::testing

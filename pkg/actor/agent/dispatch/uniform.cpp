// The process-wide uniform generator: one seeded engine under a lock.
#include "pkg/actor/agent/dispatch/uniform.h"

#include <mutex>
#include <random>

namespace quillnest::agent::dispatch {

Uniform01 SystemUniform01() {
  return [] {
    static std::mutex mu;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
}

}  // namespace quillnest::agent::dispatch

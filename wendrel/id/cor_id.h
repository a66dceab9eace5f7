// Correlation ids: one per invocation, drawn from a single counter per
// application, copied into every answer frame of the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace wendrel::id {

using CorID = std::uint64_t;

// The application's correlation counter. Next() is lock-free and safe from
// any thread.
class CorIDGenerator {
 public:
  CorIDGenerator() = default;
  CorIDGenerator(const CorIDGenerator&) = delete;
  CorIDGenerator& operator=(const CorIDGenerator&) = delete;

  // 1 for the first call, then 2, 3, ...; wraps modulo 2^64.
  CorID Next() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<CorID> seq_{0};
};

// A counter at 0, to be shared by every cell.
inline std::shared_ptr<CorIDGenerator> NewCorIDGenerator() { return std::make_shared<CorIDGenerator>(); }

}  // namespace wendrel::id

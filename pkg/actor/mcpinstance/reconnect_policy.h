// How an instance reconnects after its session ended by itself: growing
// delays without jitter, a bounded number of attempts, and a session that
// lasted long enough counting as stable (it clears the failures).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillnest::mcpinstance {

struct ReconnectPolicy {
  std::chrono::nanoseconds initial_delay{0};
  double factor = 0;
  std::chrono::nanoseconds max_delay{0};
  int max_attempts = 0;
  std::chrono::nanoseconds stability{0};

  // Each member that is zero or negative replaced by its default: 500 ms,
  // 1.5, 30 s, 10 attempts, 60 s.
  ReconnectPolicy WithDefaults() const;
  // The wait before attempt `attempt` (below 1 counts as 1): the initial
  // delay times the factor once per earlier attempt, capped, truncated to
  // whole nanoseconds.
  std::chrono::nanoseconds NextDelay(int attempt) const;
};

ReconnectPolicy DefaultReconnectPolicy();

// At most 512 bytes of `text`, a longer one cut and marked "...(truncated)".
std::string TruncateError(std::string_view text);

}  // namespace quillnest::mcpinstance

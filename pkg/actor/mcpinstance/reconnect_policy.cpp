// Reconnect delays and the truncation of status errors.
#include "pkg/actor/mcpinstance/reconnect_policy.h"

#include <algorithm>

namespace quillnest::mcpinstance {

namespace {
// Computes the wait before each reconnect attempt from a policy whose unset members are filled in
// first, and cuts long error texts to a fixed size. NextDelay calls WithDefaults itself, so a
// zero-initialised policy works as it stands.
constexpr std::size_t kMaxErrorBytes = 512;
}  // namespace

ReconnectPolicy DefaultReconnectPolicy() {
  return ReconnectPolicy{.initial_delay = std::chrono::milliseconds(500),
                         .factor = 1.5,
                         .max_delay = std::chrono::seconds(30),
                         .max_attempts = 10,
                         .stability = std::chrono::seconds(60)};
}

ReconnectPolicy ReconnectPolicy::WithDefaults() const {
  const ReconnectPolicy d = DefaultReconnectPolicy();
  ReconnectPolicy p = *this;
  if (p.initial_delay.count() <= 0) p.initial_delay = d.initial_delay;
  if (p.factor <= 0) p.factor = d.factor;
  if (p.max_delay.count() <= 0) p.max_delay = d.max_delay;
  if (p.max_attempts <= 0) p.max_attempts = d.max_attempts;
  if (p.stability.count() <= 0) p.stability = d.stability;
  return p;
}

std::chrono::nanoseconds ReconnectPolicy::NextDelay(int attempt) const {
  const ReconnectPolicy p = WithDefaults();
  attempt = std::max(attempt, 1);
  double delay = static_cast<double>(p.initial_delay.count());
  const double cap = static_cast<double>(p.max_delay.count());
  // With the defaults, attempt 4 multiplies three times: 500 ms becomes 750, 1125, then 1687.5 ms.
  // Attempt 12 passes 30 s and is capped; stopping at the cap keeps a huge attempt number from
  // looping on.
  for (int i = 1; i < attempt && delay < cap; ++i) delay *= p.factor;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(delay, cap)));
}

std::string TruncateError(std::string_view text) {
  if (text.size() <= kMaxErrorBytes) return std::string(text);
  return std::string(text.substr(0, kMaxErrorBytes)) + "...(truncated)";
}

}  // namespace quillnest::mcpinstance

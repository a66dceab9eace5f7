// The compaction policy in force for an agent and the values derived from
// it: the recent window, the summary size limit and the token target. The
// same resolution serves the compaction run, "compaction_configure" and the
// turn start's context budget.
#pragma once

#include <cstdint>
#include <optional>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"

namespace quillnest::agent::context {

inline constexpr std::int32_t kDefaultRecentWindow = 20;
inline constexpr std::int32_t kDefaultMaxSummaryTokens = 4000;
inline constexpr std::int32_t kDefaultBudgetPercent = 65;
inline constexpr std::string_view kBudgetModePercentage = "percentage";

// The built-in policy; every caller gets its own copy. Its summary unit is
// present but names no model, so it is never used.
domain::CompactionPolicy DefaultCompactionPolicy();

// Where the policy in force came from.
enum class PolicySource { kOverride, kKind, kDefault };

struct EffectivePolicy {
  domain::CompactionPolicy policy;
  PolicySource source = PolicySource::kDefault;
};

// The agent's own override as stored, else a copy of the kind's policy (its
// summary unit copied too, so the cached configuration never changes through
// it), else the built-in default.
EffectivePolicy ResolveCompactionPolicy(const std::optional<domain::CompactionPolicy>& override_policy,
                                        const domain::AgentKindConfig* kind_config);

// RecentWindow when above 0, else 20.
std::int32_t RecentWindowOf(const domain::CompactionPolicy& policy);
// MaxSummaryTokens when above 0, else 4000.
std::int32_t SummaryLimitOf(const domain::CompactionPolicy& policy);
// The token target for a context window of `window` tokens: 65 % of it when
// TokenBudget is 0 or less, TokenBudget % of it under "percentage", else
// TokenBudget itself. 32-bit arithmetic, truncating.
std::int32_t TokenTarget(const domain::CompactionPolicy& policy, std::int32_t window);

}  // namespace quillnest::agent::context

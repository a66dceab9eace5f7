// The compaction policy's sources, default and derived values.
#include "pkg/actor/agent/context/compaction_policy.h"

namespace quillnest::agent::context {

// Picks one whole policy from three sources and turns its raw fields into usable numbers. Sources
// are never merged field by field: an override with a zero budget keeps that zero, and the helper
// functions replace it with a default when the value is read. Callers should therefore go through
// those helpers instead of using the raw fields.
domain::CompactionPolicy DefaultCompactionPolicy() {
  domain::CompactionPolicy p;
  p.Enabled = true;
  p.BudgetMode = std::string(kBudgetModePercentage);
  p.TokenBudget = kDefaultBudgetPercent;
  p.RecentWindow = kDefaultRecentWindow;
  p.SummaryUnit = domain::ModelUnit{};
  p.MaxSummaryTokens = kDefaultMaxSummaryTokens;
  return p;
}

EffectivePolicy ResolveCompactionPolicy(const std::optional<domain::CompactionPolicy>& override_policy,
                                        const domain::AgentKindConfig* kind_config) {
  // Only presence counts, so a disabled override still wins over an enabled kind policy.
  if (override_policy) return {*override_policy, PolicySource::kOverride};
  // A null configuration and one without a policy both lead to the default.
  if (kind_config != nullptr && kind_config->CompactionPolicy) {
    const domain::CompactionPolicy& k = *kind_config->CompactionPolicy;
    domain::CompactionPolicy p;
    p.Enabled = k.Enabled;
    p.Strategy = k.Strategy;
    p.TriggerKind = k.TriggerKind;
    p.BudgetMode = k.BudgetMode;
    p.TokenBudget = k.TokenBudget;
    p.RecentWindow = k.RecentWindow;
    if (k.SummaryUnit) p.SummaryUnit = domain::ModelUnit(*k.SummaryUnit);
    p.MaxSummaryTokens = k.MaxSummaryTokens;
    return {std::move(p), PolicySource::kKind};
  }
  return {DefaultCompactionPolicy(), PolicySource::kDefault};
}

std::int32_t RecentWindowOf(const domain::CompactionPolicy& policy) {
  return policy.RecentWindow > 0 ? policy.RecentWindow : kDefaultRecentWindow;
}

std::int32_t SummaryLimitOf(const domain::CompactionPolicy& policy) {
  return policy.MaxSummaryTokens > 0 ? policy.MaxSummaryTokens : kDefaultMaxSummaryTokens;
}

std::int32_t TokenTarget(const domain::CompactionPolicy& policy, std::int32_t window) {
  // Products in 64 bits, then narrowed as a 32-bit product would wrap: a
  // window near the 32-bit limit must not be undefined behaviour here.
  const auto percent_of = [window](std::int32_t percent) {
    // The product is narrowed before the division, and the division drops the fraction. A window
    // of 128000 at 65 percent gives 8320000, then 83200.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{window} * percent)) / 100;
  };
  if (policy.TokenBudget <= 0) return percent_of(kDefaultBudgetPercent);
  if (policy.BudgetMode == kBudgetModePercentage) return percent_of(policy.TokenBudget);
  // Every mode other than "percentage", an empty one included, makes the budget a token count that
  // is not limited to the window.
  return policy.TokenBudget;
}

}  // namespace quillnest::agent::context

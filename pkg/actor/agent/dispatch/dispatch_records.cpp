// Request statistics, totals, estimates and the idle usage record.
#include "pkg/actor/agent/dispatch/dispatch_records.h"

#include <fmt/format.h>

#include "pkg/llmclient/errors.h"
#include "pkg/tokenest/estimate_memo.h"
#include "pkg/tokenest/tokenest.h"

namespace quillnest::agent::dispatch {

// These functions turn the outcome of a dispatch into records and numbers: the unit it is
// attributed to, a priced request statistic, an error record for an idle stream, running totals
// and token estimates. They keep no state of their own; the totals belong to the caller, and the
// estimate of the input uses a memo shared by the process. CalibrationGrowth expects
// AccumulateDispatchState to have counted the current answer already. It compares with
// last_actual_input_tokens, which nothing here updates, so the caller has to store the new value
// after taking the growth.
std::optional<domain::ModelUnit> DispatchUnit(const domain::ModelUnit& resolved,
                                              const std::optional<domain::ModelUnit>& input_unit) {
  if (!resolved.Model.empty()) return resolved;
  if (!input_unit || (input_unit->Model.empty() && input_unit->Provider.empty())) return std::nullopt;
  return input_unit;
}

// Only the token counts go into the calculation. The result is a copy of the usage in which the
// five cost fields are overwritten and everything else is kept.
domain::UsageData PricedUsage(const domain::UsageData& usage, const llmclient::CostRate& rate) {
  llmclient::Usage u;
  u.input_tokens = usage.InputTokens;
  u.output_tokens = usage.OutputTokens;
  u.total_tokens = usage.TotalTokens;
  u.cache_creation_input_tokens = usage.CacheCreationInputTokens;
  u.cache_read_input_tokens = usage.CacheReadInputTokens;
  u.reasoning_tokens = usage.ReasoningTokens;
  const llmclient::Cost cost = llmclient::CalculateCost(u, rate);
  domain::UsageData out = usage;
  out.CostInput = cost.input;
  out.CostOutput = cost.output;
  out.CostCacheRead = cost.cache_read;
  out.CostCacheWrite = cost.cache_write;
  out.CostTotal = cost.total;
  return out;
}

domain::TurnRequestStat BuildRequestStat(std::string_view turn_id, std::size_t position,
                                         const std::optional<domain::ModelUnit>& unit, const domain::UsageData& usage,
                                         std::string_view stop_reason, const std::optional<llmclient::CostRate>& rate,
                                         zarvo::base::Time now) {
  domain::TurnRequestStat stat;
  // The position keeps the ids of one turn apart: turn "t" and position 3 give "t-3".
  stat.ID = fmt::format("{}-{}", turn_id, position);
  if (unit) {
    stat.Provider = unit->Provider;
    stat.Model = unit->Model;
  }
  // A price needs a rate and both names. A unit with only a provider, which DispatchUnit may
  // return, keeps the usage as it came in.
  stat.Usage = rate && !stat.Provider.empty() && !stat.Model.empty() ? PricedUsage(usage, *rate) : usage;
  stat.StopReason = std::string(stop_reason);
  // A reasoning model that ended without a stop chunk still finished.
  if (stat.StopReason.empty() && usage.ReasoningTokens > 0) stat.StopReason = "stop";
  // Both times are the moment of recording, so the difference between them says nothing about how
  // long the request took.
  stat.StartedAt = now.UTC().FormatRFC3339Nano();
  stat.CompletedAt = stat.StartedAt;
  return stat;
}

domain::AIStatsRecord BuildIdleTimeoutRecord(const TurnIdentity& who, std::size_t stats_before,
                                             const std::optional<domain::ModelUnit>& unit,
                                             const std::optional<domain::UsageData>& usage, zarvo::base::Time now) {
  domain::AIStatsRecord rec;
  // The number continues after the existing statistics, and the word in the middle keeps the id
  // distinct from theirs: after two statistics it is "t-timeout-3", while the third statistic
  // would be "t-3".
  rec.ID = fmt::format("{}-timeout-{}", who.turn_id, stats_before + 1);
  rec.RequestID = rec.ID;
  rec.WorkspaceID = who.workspace_id;
  rec.ProjectID = who.project_id;
  rec.AgentID = who.agent_id;
  rec.SessionID = who.turn_id;
  rec.TurnID = who.turn_id;
  // One of the two names is enough here, because nothing is priced.
  if (unit && (!unit->Provider.empty() || !unit->Model.empty())) {
    rec.Provider = unit->Provider;
    rec.Model = unit->Model;
  }
  rec.Usage = usage;
  rec.StopReason = "error";
  rec.ErrorCode = std::string(kIdleErrorCode);
  rec.ErrorMessage = llmclient::ErrStreamIdleTimeout.Text();
  rec.StartedAt = now.UTC().FormatRFC3339Nano();
  rec.CompletedAt = rec.StartedAt;
  return rec;
}

void AccumulateDispatchState(DispatchTotals& totals, std::string_view text, const domain::UsageData* usage) {
  // An answer without usage is counted as well, so iter can be higher than the number of usages in
  // the total.
  ++totals.iter;
  totals.iter_text = std::string(text);
  if (usage != nullptr) {
    if (!totals.total_usage) {
      totals.total_usage = *usage;
    } else {
      domain::UsageData& t = *totals.total_usage;
      t.InputTokens += usage->InputTokens;
      t.OutputTokens += usage->OutputTokens;
      t.CacheCreationInputTokens += usage->CacheCreationInputTokens;
      t.CacheReadInputTokens += usage->CacheReadInputTokens;
      // The total is computed anew from the four sums, not added up from the reported totals. Sums
      // of 300 input, 30 output and 50 cache read tokens give 380, even if the reported totals
      // left the cache out.
      t.TotalTokens = t.InputTokens + t.OutputTokens + t.CacheCreationInputTokens + t.CacheReadInputTokens;
    }
  }
  // iter_text holds only the latest answer, whereas this text grows with each one, with no
  // separator in between.
  totals.final_text += text;
}

std::optional<std::int64_t> CalibrationGrowth(const DispatchTotals& totals, std::int64_t last_delta_estimate,
                                              std::int64_t input_tokens) {
  // iter already includes the current answer, so 1 means there is no earlier one to compare with.
  if (totals.iter <= 1 || totals.last_actual_input_tokens <= 0 || last_delta_estimate <= 0) return std::nullopt;
  const std::int64_t growth = input_tokens - totals.last_actual_input_tokens;
  // The input can also stay equal or shrink between answers; 9000 after 10000 yields no sample,
  // while 12500 yields 2500.
  if (growth <= 0) return std::nullopt;
  return growth;
}

std::int64_t EstimatedInputTokens(const domain::CompiledContext& compiled, domain::MessageView history,
                                  const std::vector<domain::ToolSpec>& tools) {
  // Every request of a turn estimates the whole history again: the long
  // texts met before are taken from the process's memo.
  tokenest::EstimateMemo& memo = tokenest::SharedEstimateMemo();
  // Each text is estimated separately and added up. Roles, ids, tool names and image URLs are not
  // part of the sum.
  std::int64_t sum = 0;
  if (compiled.Instructions) {
    for (const std::string& t : compiled.Instructions->Base) sum += memo.EstimateTokens(t);
    for (const std::string& t : compiled.Instructions->Resolved) sum += memo.EstimateTokens(t);
  }
  for (const domain::ContentBlock& b : compiled.HotContext) sum += memo.EstimateTokens(b.Text);
  for (const domain::ChatMessage& m : history) {
    for (const domain::ContentBlock& b : m.Content) {
      // Input is counted beside the text, so the arguments of tool calls add to the estimate.
      sum += memo.EstimateTokens(b.Text) + memo.EstimateTokens(b.Input);
    }
    sum += memo.EstimateTokens(m.ReasoningContent);
  }
  for (const domain::ToolSpec& t : tools) {
    sum += memo.EstimateTokens(t.Description) + memo.EstimateTokens(t.InputSchema);
  }
  return sum;
}

domain::UsageData EstimateDisplayUsage(std::int64_t estimated_input, std::string_view text,
                                       std::string_view reasoning) {
  domain::UsageData u;
  u.InputTokens = estimated_input;
  // Reasoning counts as output. These texts go straight to the estimator and not through the memo.
  u.OutputTokens = tokenest::EstimateTokens(text) + tokenest::EstimateTokens(reasoning);
  u.TotalTokens = u.InputTokens + u.OutputTokens;
  u.EstimatedPromptTokens = u.InputTokens;
  return u;
}

}  // namespace quillnest::agent::dispatch

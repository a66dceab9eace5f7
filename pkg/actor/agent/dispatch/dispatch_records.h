// The traces a dispatch attempt leaves outside the conversation: the request
// statistic with its cost, the turn's totals of text and usage, the usage
// shown when the provider reported none, the calibration sample, and the
// usage record of a stream that went idle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/shared_messages.h"
#include "pkg/llmclient/telemetry.h"
#include "zarvo/base/time.h"

namespace quillnest::agent::dispatch {

inline constexpr std::string_view kIdleErrorCode = "timeout";

// The unit a dispatch is attributed to: the one the aggregator announced
// when it has a model, else the turn's input unit; none when neither names
// a model or a provider.
std::optional<domain::ModelUnit> DispatchUnit(const domain::ModelUnit& resolved,
                                              const std::optional<domain::ModelUnit>& input_unit);

// The usage with its five cost fields computed from `rate`.
domain::UsageData PricedUsage(const domain::UsageData& usage, const llmclient::CostRate& rate);

// The statistic of the turn's `position`-th request (1-based), recorded at `now`.
domain::TurnRequestStat BuildRequestStat(std::string_view turn_id, std::size_t position,
                                         const std::optional<domain::ModelUnit>& unit, const domain::UsageData& usage,
                                         std::string_view stop_reason, const std::optional<llmclient::CostRate>& rate,
                                         zarvo::base::Time now);

// Who the turn is, for the usage record of an idle stream.
struct TurnIdentity {
  std::string turn_id;
  std::string workspace_id;
  std::string project_id;
  std::string agent_id;
};
// `stats_before` is the number of request statistics the turn has.
domain::AIStatsRecord BuildIdleTimeoutRecord(const TurnIdentity& who, std::size_t stats_before,
                                             const std::optional<domain::ModelUnit>& unit,
                                             const std::optional<domain::UsageData>& usage, zarvo::base::Time now);

// The turn's running totals across its answers.
struct DispatchTotals {
  int iter = 0;
  std::string iter_text;
  std::string final_text;
  std::optional<domain::UsageData> total_usage;
  std::int64_t last_actual_input_tokens = 0;
};
// Counts one answer: the first usage becomes the total, later ones add their
// four token counts (reasoning tokens and costs are not summed).
void AccumulateDispatchState(DispatchTotals& totals, std::string_view text, const domain::UsageData* usage);

// The calibration sample of an answer that reported `input_tokens`: the
// growth since the previous answer, when this is not the first answer and
// the turn estimated what it appended; nothing otherwise.
std::optional<std::int64_t> CalibrationGrowth(const DispatchTotals& totals, std::int64_t last_delta_estimate,
                                              std::int64_t input_tokens);

// What the request would cost in tokens by estimate: instructions, hot
// context, history and offered tools.
std::int64_t EstimatedInputTokens(const domain::CompiledContext& compiled, domain::MessageView history,
                                  const std::vector<domain::ToolSpec>& tools);
// The usage shown for an answer that reported none.
domain::UsageData EstimateDisplayUsage(std::int64_t estimated_input, std::string_view text, std::string_view reasoning);

}  // namespace quillnest::agent::dispatch

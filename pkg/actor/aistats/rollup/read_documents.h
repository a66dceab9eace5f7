// The roll-up documents as the reads see them: one daily document per UTC
// day under "rollups/daily/<YYYY-MM>/<DD>" and one monthly document under
// "rollups/monthly/<YYYY-MM>", each the totals of its period in the
// checkpoint's layout with a latency summary. The retention round writes
// them; the reads only load them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/store/counters.h"

namespace quillnest::aistats {

inline constexpr std::string_view kRollupDailyPrefix = "rollups/daily/";
inline constexpr std::string_view kRollupMonthlyPrefix = "rollups/monthly/";
inline constexpr std::string_view kGranularityDaily = "daily";
inline constexpr std::string_view kGranularityMonthly = "monthly";

// JSON keys "count", "sumMs", "maxMs", "p50", "p95", "ttftP50"; the
// percentiles are left out when 0 (monthly documents never carry them).
struct RollupLatency {
  std::int64_t Count = 0;
  std::int64_t SumMs = 0;
  std::int64_t MaxMs = 0;
  double P50 = 0;
  double P95 = 0;
  double TtftP50 = 0;
};
ZARVO_RECORD_DECLARE(RollupLatency);

// JSON keys "period", "granularity", "views", "latency", "requests",
// "straggler_ids" (left out when empty).
struct RollupDoc {
  std::string Period;       // "YYYY-MM-DD" or "YYYY-MM"
  std::string Granularity;  // "daily" or "monthly"
  Checkpoint Views;
  RollupLatency Latency;
  std::int64_t Requests = 0;
  // Records already folded in whose raw documents may still exist.
  std::vector<std::string> StragglerIDs;
};
ZARVO_RECORD_DECLARE(RollupDoc);

// "rollups/daily/2024-03/05" for "2024-03-05"; "rollups/monthly/2024-03".
std::string DailyRollupKey(std::string_view day);
std::string MonthlyRollupKey(std::string_view month);

}  // namespace quillnest::aistats

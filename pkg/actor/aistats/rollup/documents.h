// The roll-up documents of the usage statistics store: what the retention
// round writes and what every read combines with the raw records.
//
// Keys of the store:
//   rollups/daily/<YYYY-MM>/<DD>   one UTC day's totals (granularity "daily")
//   rollups/monthly/<YYYY-MM>      one month's totals (granularity "monthly"),
//                                  written once all its days had a daily
//                                  document, which it then replaces
//
// A daily document's views hold every map of the totals; a monthly one
// keeps the overall totals and the workspace, provider and "provider/model"
// maps only, and no percentiles. `StragglerIDs` names the records already
// folded into a document whose raw documents may still exist: a read counts
// such a raw record in the document only, never twice.
//
// Days are "YYYY-MM-DD" and months "YYYY-MM", both UTC, compared as text.
// The functions keep no state and take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/store/counters.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aistats {

inline constexpr std::string_view kRollupsDailyPrefix = "rollups/daily/";
inline constexpr std::string_view kRollupsMonthlyPrefix = "rollups/monthly/";
inline constexpr std::string_view kGranularityDaily = "daily";
inline constexpr std::string_view kGranularityMonthly = "monthly";

namespace msg {
inline constexpr std::string_view kLoadRollup = "aistats: load rollup {}: {}";
inline constexpr std::string_view kDailyEnumerationRequiresLister =
    "aistats.rollup: daily-doc enumeration requires Lister backend";
inline constexpr std::string_view kListDailyRollups = "aistats.rollup: list daily rollups: {}";
}  // namespace msg

// Latency summary of a document: count, sum and largest of the positive
// latencies; the percentiles (daily documents only) are left out when 0.
struct RollupLatency {
  std::int64_t Count = 0;
  std::int64_t SumMs = 0;
  std::int64_t MaxMs = 0;
  double P50 = 0;
  double P95 = 0;
  double TtftP50 = 0;
};
ZARVO_RECORD_DECLARE(RollupLatency);

// One roll-up document. JSON keys: "period", "granularity", "views",
// "latency", "requests", "straggler_ids" (left out when empty).
struct RollupDoc {
  std::string Period;       // "YYYY-MM-DD" (daily) or "YYYY-MM" (monthly)
  std::string Granularity;  // kGranularityDaily or kGranularityMonthly
  Checkpoint Views;         // totals over the period
  RollupLatency Latency;
  std::int64_t Requests = 0;  // records folded in
  std::vector<std::string> StragglerIDs;
};
ZARVO_RECORD_DECLARE(RollupDoc);

// "rollups/daily/<YYYY-MM>/<DD>" of a day "YYYY-MM-DD".
std::string DailyRollupKey(std::string_view day);
// "rollups/daily/<YYYY-MM>": the name whose deletion removes every daily
// document of the month at once.
std::string DailyRollupMonthName(std::string_view month);
// "rollups/monthly/<YYYY-MM>".
std::string MonthlyRollupKey(std::string_view month);

// The document under `key`; none when it does not exist; any other load
// failure is "aistats: load rollup <key>: <cause>".
Result<std::optional<RollupDoc>> LoadRollupDoc(persist::Persist& store, std::string_view key);

// The months that have at least one daily document, each once, ascending.
// Needs a store that lists.
Result<std::vector<std::string>> RollupMonthsWithDailyDocs(persist::Persist& store);

// A UTC calendar day.
using Day = std::chrono::sys_days;

// "YYYY-MM-DD" exactly, a real date (2024-02-30 is not); none otherwise.
std::optional<Day> ParseDay(std::string_view text);
// "YYYY-MM" exactly with a month from 01 to 12; none otherwise.
std::optional<std::chrono::year_month> ParseMonth(std::string_view text);
std::string FormatDay(Day day);
std::string FormatMonth(std::chrono::year_month month);
// The UTC date of an instant (its 00:00 UTC).
Day StartOfDayUTC(const zarvo::base::Time& t);
zarvo::base::Time DayStart(Day day);
// 28 to 31; 0 when the text is not a month.
int DaysInMonth(std::string_view month);
// The months a record lying on this UTC day can be filed under (a record is
// filed by the month of its own offset, which moves its date less than a
// day either way): ascending, each once.
std::vector<std::string> FilingMonthsOfDay(Day day);

}  // namespace quillnest::aistats

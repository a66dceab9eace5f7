// One retention round of the usage statistics: every UTC day older than the
// raw window gets a daily document and loses its raw records; every month
// older than the daily window whose days all have daily documents is merged
// into one permanent monthly document, which replaces them.
//
// Guarantees:
//   - a record is counted once: its id enters the document's
//     `StragglerIDs` in the same save that folds it in, before its raw
//     document is deleted, and a raw record whose id is listed is deleted
//     without being folded in again;
//   - nothing is deleted unless the document that holds it was saved: a
//     refused save ends the round with every raw record still in place;
//   - a record is found on its UTC day whatever month its own offset files
//     it under (a record of 2024-03-01T00:30:00+01:00 lies on 2024-02-29),
//     and the marker of every month it was deleted from is cleared once that
//     month holds no raw record;
//   - a dry run writes and deletes nothing;
//   - a round computes at most seven days; older backlog is left to the
//     following rounds.
//
// Concurrency: each day step and each month step holds the actor's lock
// (`mu`, given at construction) in write mode for its whole length, so a
// record's intake lies wholly before or after a step. Listing candidates
// and checking for a day's document run without it. A Rollup keeps no
// state between rounds; rounds must not run at the same time (the actor
// runs them one after another on a lane of their own).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/rollup/documents.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aistats {

namespace msg {
inline constexpr std::string_view kOnlyDayFormat = "aistats.rollup: onlyDay must be YYYY-MM-DD: {}";
inline constexpr std::string_view kListRawMonths = "aistats.rollup: list raw months: {}";
inline constexpr std::string_view kRollupDay = "aistats.rollup: day {}: {}";
inline constexpr std::string_view kRollupMonth = "aistats.rollup: month {}: {}";
inline constexpr std::string_view kBadDay = "aistats.rollup: bad day {}: {}";
inline constexpr std::string_view kSaveRollup = "aistats.rollup: save {}: {}";
inline constexpr std::string_view kLogDeleteRecordFailed = "aistats.rollup: delete record failed";
inline constexpr std::string_view kListMonthRecords = "aistats.rollup: list records/{}: {}";
inline constexpr std::string_view kClearMonthMarker = "aistats.rollup: clear month marker {}: {}";
inline constexpr std::string_view kMonthNeedsLister = "aistats.rollup: month {} compression requires Lister backend";
inline constexpr std::string_view kListDailyDocs = "aistats.rollup: list daily docs {}: {}";
inline constexpr std::string_view kSaveMonthly = "aistats.rollup: save monthly {}: {}";
inline constexpr std::string_view kCascadeDaily = "aistats.rollup: cascade daily {}: {}";
}  // namespace msg

// The request of "aistats.rollup": JSON "dryRun", "onlyDay" (left out when
// empty).
struct AIStatsRollupReq {
  bool DryRun = false;
  std::string OnlyDay;
};
ZARVO_RECORD_DECLARE(AIStatsRollupReq);

// What one round did (in a dry run: would have done).
struct AIStatsRollupResp {
  bool DryRun = false;
  std::int64_t DaysExamined = 0;         // day steps run
  std::int64_t DaysComputed = 0;         // documents created or given stragglers
  std::int64_t DaysExisting = 0;         // days with a document and nothing new
  std::int64_t RecordsDeleted = 0;       // raw records deleted
  std::int64_t MonthMarkersCleared = 0;  // day steps after which a month's marker went
  std::int64_t MonthsExamined = 0;
  std::int64_t MonthsComputed = 0;     // merged into a monthly document
  std::int64_t MonthsExisting = 0;     // had one already
  std::int64_t MonthsIncomplete = 0;   // some day lacks its daily document
  std::int64_t MonthsNotEligible = 0;  // not older than the daily window
};
ZARVO_RECORD_DECLARE(AIStatsRollupResp);

// The windows in days, from the settings: raw days 90 and daily days 550
// when the setting is 0 or negative.
struct RollupWindow {
  std::int64_t raw_days = 90;
  std::int64_t daily_days = 550;
};
RollupWindow WindowFromSettings(std::int64_t raw_days, std::int64_t daily_days);
// The first day that stays raw: today (UTC) minus the raw days. Earlier
// days are rolled up.
Day RawCutoff(const zarvo::base::Time& now, const RollupWindow& window);
// "YYYY-MM" of today minus the daily days; months sorting before it may be
// merged.
std::string DailyCutoffMonth(const zarvo::base::Time& now, const RollupWindow& window);

// The cause of an onlyDay that is not a date, worded as a time parser does.
std::optional<zarvo::base::Error> DayParseError(std::string_view text);

// A new daily document of `day` from its records (none: zero totals).
RollupDoc AggregateDayRollup(std::string_view day, const std::vector<domain::AIStatsRecord>& records);
// Folds records that arrived after the document was written into it:
// totals, latency count, sum and maximum and `Requests`; percentiles stay.
// A monthly document keeps no session, project or agent views.
void ApplyStragglersToDoc(RollupDoc& doc, const std::vector<domain::AIStatsRecord>& records);
// The document's next `StragglerIDs`: the old ones, then the stragglers',
// each once, of those whose raw record still exists (`live`: the ids of the
// raw records filed where the day's records can be).
std::vector<std::string> GuardAfter(const std::vector<std::string>& old_ids,
                                    const std::vector<domain::AIStatsRecord>& stragglers,
                                    const std::set<std::string, std::less<>>& live);
// The monthly document of `month` from its daily documents, in order.
RollupDoc MergeDailyRollups(std::string_view month, const std::vector<RollupDoc>& daily);
// The value at index floor(n × p ÷ 100) of an ascending list (the last one
// past the end); 0 for an empty list.
double Percentile(const std::vector<std::int64_t>& sorted, double p);

class Rollup {
 public:
  // `scanner` may be null (records are then listed and loaded). The store,
  // scanner and lock must outlive the Rollup.
  Rollup(persist::Persist& store, persist::PrefixScanner* scanner, std::shared_mutex& mu,
         std::shared_ptr<wendrel::actor::Logger> log);

  // The round's counts, and its first failure, if any, with the counts
  // gathered until then. With `only_day` (already checked to be a date) only
  // that day's step runs, whatever its age.
  struct Outcome {
    AIStatsRollupResp counts;
    Status status;
  };
  Outcome Round(const zarvo::base::Time& now, const RollupWindow& window, bool dry_run, std::string_view only_day);

 private:
  struct DayResult {
    bool ran = false;  // false: a neighbour day without records was left alone
    bool computed = false;
    std::int64_t deleted = 0;
    bool cleared = false;
    Status status;
  };
  enum class MonthOutcome { kComputed, kExisting, kIncomplete, kNotEligible };

  // REQUIRES: mu_ held in write mode.
  DayResult DayLocked(Day cutoff, std::string_view day, bool forced, bool dry_run, bool only_with_records);
  Result<MonthOutcome> MonthLocked(std::string_view cutoff_month, std::string_view month, bool dry_run);
  // The months of raw records (`raw`) and those with daily documents, each
  // once, ascending.
  Result<std::vector<std::string>> CandidateMonths(std::vector<std::string>& raw);
  Result<bool> MonthRecordsEmpty(std::string_view month);
  // The stored bytes of every raw record filed under the month, through
  // the scanner when there is one.
  Result<std::vector<persist::KV>> MonthDocuments(std::string_view month);
  static void Count(AIStatsRollupResp& counts, const DayResult& r);

  persist::Persist& store_;
  persist::PrefixScanner* const scanner_;
  std::shared_mutex& mu_;
  const std::shared_ptr<wendrel::actor::Logger> log_;
};

}  // namespace quillnest::aistats

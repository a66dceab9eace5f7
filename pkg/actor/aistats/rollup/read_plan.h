// The read plan: which roll-up documents a read over one time range counts,
// and which raw records it drops because a document already counts them, so
// that every call is counted once whichever layer (raw record, daily or
// monthly document) holds it. Built afresh for each read, never cached.
//
// The functions keep no state and take no lock. They read the store while
// the retention round may write documents and delete records; a plan holds
// the documents present when they were listed and loaded.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/rollup/documents.h"
#include "pkg/actor/aistats/store/counters.h"
#include "pkg/actor/aistats/store/record_view.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::aistats {

namespace msg {
inline constexpr std::string_view kPlanListDailyRollups = "aistats: list daily rollups: {}";
inline constexpr std::string_view kPlanListMonthlyRollups = "aistats: list monthly rollups: {}";
inline constexpr std::string_view kRollupReplayRequiresLister = "rollup replay requires Lister backend";
inline constexpr std::string_view kReplayListMonthly = "list monthly rollups: {}";
inline constexpr std::string_view kReplayListDaily = "list daily rollups {}: {}";
}  // namespace msg

inline constexpr std::int64_t kDayMillis = 86'400'000;

struct RollupRead {
  std::vector<RollupDoc> daily;    // counted by the read, ascending by Period
  std::vector<RollupDoc> monthly;  // counted by the read, ascending by Period
  // Days and months that have a document, in the range or not: their raw
  // records are counted by that document.
  std::set<std::string, std::less<>> owned_daily;
  std::set<std::string, std::less<>> owned_months;
};

// The plan for [since, until] (either may be the zero time; an open end is
// `now`). A document counts whole when its period touches the range. A
// store that cannot list gives the empty plan.
Result<RollupRead> PlanRollupRead(persist::Persist& store, const zarvo::base::Time& since,
                                  const zarvo::base::Time& until, const zarvo::base::Time& now);

// Drops, in place and in order, the records whose UTC day or month has a
// document. A record whose CompletedAt is empty or unreadable stays.
void ExcludeRollupOwnedRecords(std::vector<domain::AIStatsRecord>& records, const RollupRead& plan);
// Whether a document counts the record (the test of the exclusion above).
bool IsRollupOwned(const RecordView& record, const RollupRead& plan);
bool IsRollupOwned(const domain::AIStatsRecord& record, const RollupRead& plan);

// The counters of one document for a read's scope: the scope's view entry
// when `scope_id` is set and the scope is known, else the workspace's entry
// when `workspace_id` is set, else the overall totals. Missing entries are
// zeros.
domain::AIStatsCounters SelectRollupCounters(const Checkpoint& views, std::string_view scope, std::string_view scope_id,
                                             std::string_view workspace_id);
// The sum of SelectRollupCounters over the plan's documents.
domain::AIStatsCounters MatchedRollupCounters(const RollupRead& plan, std::string_view scope, std::string_view scope_id,
                                              std::string_view workspace_id);

// Whether some provider/model or provider key of the document holds the
// trimmed filter, ignoring case; an empty filter matches every document.
bool RollupDocMatchesModelFilter(const RollupDoc& doc, std::string_view filter);

// One bucket per period start (aligned down to `bucket_ms` from the epoch
// when the bucket is at least as long as the period), ascending by Start.
// A bucket of several documents has no percentiles. REQUIRES: bucket_ms > 0.
std::vector<domain::AIStatsBucket> BuildRollupBuckets(const RollupRead& plan, std::string_view scope,
                                                      std::string_view scope_id, std::string_view workspace_id,
                                                      std::string_view model_filter, std::int64_t bucket_ms);

// The stored records in [since, until] of a workspace (empty: any) and
// scope. A record is filed by the month of its completion time in its own
// offset, which can be the month before or after its UTC month, so the
// filing months on either side of the range are read too.
Result<std::vector<domain::AIStatsRecord>> LoadRangeRecords(persist::Persist& store, persist::PrefixScanner* scanner,
                                                            const zarvo::base::Time& since,
                                                            const zarvo::base::Time& until, std::string_view scope,
                                                            std::string_view scope_id, std::string_view workspace_id);

// Every roll-up document, monthly ones first, and the ids on their
// straggler lists (those records are counted by their document).
struct AllRollups {
  std::vector<RollupDoc> docs;
  std::set<std::string, std::less<>> stragglers;
};
Result<AllRollups> LoadAllRollupDocs(persist::Persist& store);

}  // namespace quillnest::aistats

// The layout of the usage statistics store and the plain operations over its
// record documents: the month a record is filed under, reading the records
// of a time range and scope, the scope and time tests, the order of a list
// and deleting one record.
//
// Keys of the store:
//   records/<YYYY-MM>/<Id>   one usage record, filed by the month of its
//                            completion time in its own offset
//   months/<YYYY-MM>         JSON true: raw records were filed under the month
//   checkpoint               the totals (counters.h)
//   tail                     the generation of the checkpoint's tail
//   tail/<gen>/<n>           the key of the n-th record saved since the
//                            checkpoint of that generation (counters.h)
//   costs/...                one document per cost rate (costs/cost_index.h)
//
// The functions keep no state and take no lock; readers may run while the
// actor writes, since every backend replaces a document in one step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/store/record_view.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::aistats {

using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kStorePrefix = "aistats";
inline constexpr std::string_view kRecordsPrefix = "records/";
inline constexpr std::string_view kMonthsPrefix = "months/";
inline constexpr std::string_view kCheckpointKey = "checkpoint";
inline constexpr std::string_view kTailKey = "tail";

namespace msg {
inline constexpr std::string_view kScanRecords = "aistats: scan records {}: {}";
inline constexpr std::string_view kDecodeRecord = "aistats: decode record {}: {}";
inline constexpr std::string_view kRecordListingRequiresLister = "aistats: record listing requires Lister backend";
inline constexpr std::string_view kListRecords = "aistats: list records {}: {}";
inline constexpr std::string_view kLoadRecord = "aistats: load record {}: {}";
inline constexpr std::string_view kMonthListingRequiresLister = "aistats: month listing requires Lister backend";
inline constexpr std::string_view kListMonths = "aistats: list months: {}";
inline constexpr std::string_view kMonthExtractionRequiresLister = "aistats: month extraction requires Lister backend";
inline constexpr std::string_view kListRecordsForMonths = "aistats: list records for months: {}";
inline constexpr std::string_view kDeleteRecord = "aistats: delete record {}: {}";
}  // namespace msg

// "YYYY-MM" of the record's CompletedAt as written (its own offset); the
// current UTC month when it does not parse or is the zero time.
std::string RecordMonth(const domain::AIStatsRecord& record);
// "YYYY-MM" of a time in its own offset.
std::string MonthOf(const zarvo::base::Time& t);

// "records/<month>/<Id>" of the record.
std::string RecordKey(const domain::AIStatsRecord& record);
// "months/<month>".
std::string MonthMarkerKey(std::string_view month);

// Every record filed under the month, in the order the store yields them:
// through the scanner when there is one, else by listing and loading (a
// record deleted after the listing is skipped).
Result<std::vector<domain::AIStatsRecord>> ScanMonthRecords(persist::Persist& store, persist::PrefixScanner* scanner,
                                                            std::string_view month);

// The marked months, as listed; months from record keys when no marker
// exists at all; then, when `since` is set, those between the months of
// `since` and `until` (now when unset), ascending.
Result<std::vector<std::string>> MonthsInRange(persist::Persist& store, const zarvo::base::Time& since,
                                               const zarvo::base::Time& until);
Result<std::vector<std::string>> ListMonthMarkers(persist::Persist& store);
Result<std::vector<std::string>> MonthsFromRecords(persist::Persist& store);

// The records of the months in range that lie in [since, until] (a zero
// end is open), belong to `workspace_id` (empty: any) and match the scope;
// months ascending, within a month in store order.
Result<std::vector<domain::AIStatsRecord>> LoadRecords(persist::Persist& store, persist::PrefixScanner* scanner,
                                                       const zarvo::base::Time& since, const zarvo::base::Time& until,
                                                       std::string_view scope, std::string_view scope_id,
                                                       std::string_view workspace_id);

// Whether the record belongs to the scope ("workspace", "project",
// "session", "agent", "provider", "model" as "provider/model"; any other
// scope holds every record). Exact, case-sensitive comparisons.
bool MatchScope(std::string_view scope, std::string_view scope_id, const RecordView& record);
bool MatchScope(std::string_view scope, std::string_view scope_id, const domain::AIStatsRecord& record);
// Whether CompletedAt parses, is not zero and lies in [since, until].
bool RecordInTimeRange(const zarvo::base::Time& since, const zarvo::base::Time& until, const RecordView& record);
bool RecordInTimeRange(const zarvo::base::Time& since, const zarvo::base::Time& until,
                       const domain::AIStatsRecord& record);
// By CompletedAt text: descending for exactly "desc", else ascending. Not
// stable.
void SortRecords(std::vector<domain::AIStatsRecord>& records, std::string_view order);
// Deletes the record's document; a missing one is success.
Status DeleteRecord(persist::Persist& store, const domain::AIStatsRecord& record);

}  // namespace quillnest::aistats

// The paged usage query and the aggregates per model and provider, over the
// window of recent records, the stored records and the roll-up documents.
//
// The functions keep no state and take no lock: the actor copies what they
// read of its guarded state (the window's chunk list, the running totals)
// under its own lock, or holds that lock around them where a function says
// so.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/actor/aistats/store/counters.h"
#include "pkg/actor/aistats/store/recent_window.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::aistats {

using WindowView = std::vector<RecentWindow::ChunkView>;

// What a read takes from the actor: its store and a copy of the window's
// chunk list.
struct ReadSource {
  persist::Persist* store = nullptr;
  persist::PrefixScanner* scanner = nullptr;  // null when the backend has no prefix scans
  WindowView window;
};

// An RFC 3339 bound; the zero time (no bound) when empty or unreadable.
zarvo::base::Time ParseBound(std::string_view text);

// Whether the window alone holds every record of the range: it is not
// empty, the range is open at the top and starts at or after the
// completion of the window's oldest arrival.
bool CanServeFromHot(const WindowView& window, const zarvo::base::Time& since, const zarvo::base::Time& until);
// The window's records of the workspace (empty: any), scope and range, in
// arrival order.
std::vector<domain::AIStatsRecord> FilterHotRecords(const WindowView& window, const zarvo::base::Time& since,
                                                    const zarvo::base::Time& until, std::string_view scope,
                                                    std::string_view scope_id, std::string_view workspace_id);
// The raw records of a read: from the window when it serves the range, else
// from the store.
Result<std::vector<domain::AIStatsRecord>> RangeRecords(const ReadSource& source, const zarvo::base::Time& since,
                                                        const zarvo::base::Time& until, std::string_view scope,
                                                        std::string_view scope_id, std::string_view workspace_id);
domain::AIStatsCounters SumCounters(const std::vector<domain::AIStatsRecord>& records);

// "aistats.query" at the instant `now`. `all_time` is the running total of
// the request's scope, answered as the counters when the request names no
// workspace.
Result<domain::AIStatsQueryResp> QueryAt(const ReadSource& source, const zarvo::base::Time& now,
                                         const domain::AIStatsQueryReq& req, const domain::AIStatsCounters& all_time);

// "aistats.aggregates": the all-time totals, or with a workspace only the
// window's records of it. REQUIRES: the lock guarding `totals` and the
// window held (read mode) throughout.
domain::AIStatsAggregatesResp Aggregates(const Checkpoint& totals, const RecentWindow& window,
                                         std::string_view workspace_id);
// Models by cost, then requests, descending; providers by requests.
void OrderAggregates(std::vector<domain::AIStatsModelAggregate>& models,
                     std::vector<domain::AIStatsProviderAggregate>& providers);

}  // namespace quillnest::aistats

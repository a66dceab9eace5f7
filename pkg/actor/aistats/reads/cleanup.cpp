// The clean-up of "aggregator" records and the rebuild of the totals.
#include "pkg/actor/aistats/reads/cleanup.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/aistats/rollup/read_plan.h"
#include "pkg/actor/aistats/store/record_store.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
using domain::AIStatsRecord;

ZARVO_RECORD_DEFINE(AIStatsCleanupReq, "aistats", ZARVO_FIELD(DryRun, "DryRun", R"(json:"dryRun")"));
ZARVO_RECORD_DEFINE(AIStatsCleanupResp, "aistats", ZARVO_FIELD(Found, "Found", R"(json:"found")"),
                    ZARVO_FIELD(Deleted, "Deleted", R"(json:"deleted")"),
                    ZARVO_FIELD(Remaining, "Remaining", R"(json:"remaining")"));

namespace {

zb::Error CleanupError(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

void AddMap(CounterMap& into, const CounterMap& from) {
  for (const auto& [key, c] : from) into[key] = AddCounters(into[key], c);
}

}  // namespace

void AddCheckpointViews(Checkpoint& totals, const Checkpoint& views) {
  totals.Workspace = AddCounters(totals.Workspace, views.Workspace);
  AddMap(totals.WorkspaceMap, views.WorkspaceMap);
  AddMap(Present(totals.Session), OrEmpty(views.Session));
  AddMap(Present(totals.Project), OrEmpty(views.Project));
  AddMap(totals.Agent, views.Agent);
  AddMap(totals.Provider, views.Provider);
  AddMap(totals.Model, views.Model);
}

Result<Checkpoint> RebuildCountersWithRollups(persist::Persist& store, const std::vector<AIStatsRecord>& kept) {
  Result<AllRollups> rollups = LoadAllRollupDocs(store);
  if (!rollups) return zb::Fail(CleanupError(msg::kCleanupRebuild, rollups.error()));
  Checkpoint totals;
  for (const AIStatsRecord& r : kept) {
    if (!rollups->stragglers.contains(r.ID)) Apply(totals, r);
  }
  for (const RollupDoc& d : rollups->docs) AddCheckpointViews(totals, d.Views);
  return totals;
}

Result<CleanupOutcome> Cleanup(persist::Persist& store, persist::PrefixScanner* scanner, bool dry_run,
                               const DeleteFailed& on_delete_failed) {
  Result<std::vector<AIStatsRecord>> all = LoadRecords(store, scanner, zb::Time(), zb::Time(), "", "", "");
  if (!all) return zb::Fail(CleanupError(msg::kCleanupLoadRecords, all.error()));
  std::vector<AIStatsRecord> strays;
  std::vector<AIStatsRecord> kept;
  for (AIStatsRecord& r : *all) (r.Provider == kAggregatorProvider ? strays : kept).push_back(std::move(r));

  CleanupOutcome out;
  if (dry_run) {
    out.answer.Found = static_cast<std::int64_t>(strays.size());
    return out;
  }
  if (!strays.empty()) {
    out.answer.Found = static_cast<std::int64_t>(strays.size());
    const std::size_t n = std::min(strays.size(), kCleanupBatch);
    for (std::size_t i = 0; i < n; ++i) {
      if (Status st = DeleteRecord(store, strays[i]); !st) {
        if (on_delete_failed) on_delete_failed(st.error(), strays[i].ID);
        continue;
      }
      ++out.answer.Deleted;
    }
    out.answer.Remaining = out.answer.Found - out.answer.Deleted;
  }
  Result<Checkpoint> rebuilt = RebuildCountersWithRollups(store, kept);
  if (!rebuilt) return zb::Fail(rebuilt.error());
  out.rebuilt = std::move(*rebuilt);
  return out;
}

}  // namespace quillnest::aistats

// The clean-up of stray records: stored records whose provider is
// "aggregator" are removed (at most 100 a call) and the totals are rebuilt
// from what is stored, raw records and roll-up documents alike.
//
// The functions keep no state and take no lock; the actor holds its write
// lock from the loading of the records to the saving of the rebuilt totals,
// so that no record enters meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/store/counters.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aistats {

namespace msg {
inline constexpr std::string_view kCleanupLoadRecords = "aistats.cleanup: load records: {}";
inline constexpr std::string_view kCleanupRebuild = "aistats.cleanup: {}";
inline constexpr std::string_view kCleanupSaveCheckpoint = "aistats.cleanup: save checkpoint: {}";
inline constexpr std::string_view kLogCleanupDeleteFailed = "aistats.cleanup: delete record failed";
}  // namespace msg

// The provider of the records the clean-up removes.
inline constexpr std::string_view kAggregatorProvider = "aggregator";
// Records removed by one call; further calls remove the rest.
inline constexpr std::size_t kCleanupBatch = 100;

// The actor's own request and answer of "aistats.cleanup" (JSON keys
// "dryRun"; "found", "deleted", "remaining").
struct AIStatsCleanupReq {
  bool DryRun = false;
};
ZARVO_RECORD_DECLARE(AIStatsCleanupReq);
struct AIStatsCleanupResp {
  std::int64_t Found = 0;
  std::int64_t Deleted = 0;
  std::int64_t Remaining = 0;
};
ZARVO_RECORD_DECLARE(AIStatsCleanupResp);

struct CleanupOutcome {
  AIStatsCleanupResp answer;
  // The totals rebuilt from what is stored; none for a dry run.
  std::optional<Checkpoint> rebuilt;
};

// Called for each record whose deletion failed; the clean-up goes on.
using DeleteFailed = std::function<void(const zarvo::base::Error& error, std::string_view id)>;

// Finds the "aggregator" records and, unless `dry_run`, deletes the first
// hundred and rebuilds the totals. A rebuild error fails the call (the
// deletions made stay made).
Result<CleanupOutcome> Cleanup(persist::Persist& store, persist::PrefixScanner* scanner, bool dry_run,
                               const DeleteFailed& on_delete_failed);

// Totals of the kept records (but those a roll-up document already counts
// as stragglers) plus the views of every roll-up document.
Result<Checkpoint> RebuildCountersWithRollups(persist::Persist& store, const std::vector<domain::AIStatsRecord>& kept);
// Adds a document's views into the totals, entry by entry.
void AddCheckpointViews(Checkpoint& totals, const Checkpoint& views);

}  // namespace quillnest::aistats

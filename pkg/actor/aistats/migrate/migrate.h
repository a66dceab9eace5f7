// Start-up migrations of the usage statistics from the older file layouts.
//
// Older layouts kept one folder per workspace beside the statistics folder
// (record files under "records", a "checkpoint.json"), and in the
// statistics folder itself record files, "checkpoint.json" and cost files
// under "costs". Two steps, run in this order before the rates and the
// totals are loaded, bring them into the store:
//   1. MigrateLegacyWorkspaces copies the record files of every legacy
//      folder into the statistics folder (a file already there stays) and
//      adds each legacy checkpoint to the statistics folder's
//      "checkpoint.json" once: the folders merged are remembered in the
//      store document "legacy_merged";
//   2. MigrateFSToDB copies the statistics folder's records, checkpoint and
//      rates into the store, then writes the marker "migrated", after which
//      it does nothing. A repeat (an earlier start failed before the
//      marker) never replaces what the store holds: records it saved
//      before are remembered in the store document "migrating" (the
//      retention round may have folded and deleted them since), and a
//      checkpoint or rate the store holds stays.
// Legacy folders are read and never changed. Nothing else touches the
// folder or the store meanwhile: both run while the actor initialises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/store/counters.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aistats {

inline constexpr std::string_view kMigratedKey = "migrated";
inline constexpr std::string_view kMigratingKey = "migrating";
inline constexpr std::string_view kLegacyMergedKey = "legacy_merged";

namespace msg {
inline constexpr std::string_view kCheckMigrationMarker = "aistats: check migration marker: {}";
inline constexpr std::string_view kMigrateRecords = "aistats: migrate records: {}";
inline constexpr std::string_view kMigrateRecord = "aistats: migrate record {}: {}";
inline constexpr std::string_view kMigrateMonthMarker = "aistats: migrate month marker: {}";
inline constexpr std::string_view kMigrateCheckpoint = "aistats: migrate checkpoint: {}";
inline constexpr std::string_view kWriteMigrationMarker = "aistats: write migration marker: {}";
inline constexpr std::string_view kLogLegacyMigrationFailed = "aistats: legacy migration failed";
inline constexpr std::string_view kLogLegacyMigrated = "aistats: migrated legacy per-workspace records";
inline constexpr std::string_view kLogFSToDBFailed = "aistats: fs\u2192db migration failed";
inline constexpr std::string_view kLogFSToDBMigrated = "aistats: migrated records to persist store";
}  // namespace msg

// The legacy folders whose checkpoints were added to the statistics
// folder's checkpoint, by folder name.
struct LegacyMerged {
  std::vector<std::string> Folders;
};
ZARVO_RECORD_DECLARE(LegacyMerged);

// What an unfinished file-to-store step saved: the record documents, and
// whether the checkpoint was.
struct MigrationProgress {
  std::vector<std::string> Records;
  bool Checkpoint = false;
};
ZARVO_RECORD_DECLARE(MigrationProgress);

struct LegacyOutcome {
  std::int64_t moved = 0;   // record files copied
  std::int64_t failed = 0;  // legacy folders whose copy failed
  Status status;
};
LegacyOutcome MigrateLegacyWorkspaces(const std::filesystem::path& stats_dir, persist::Persist& store);

// Holds a "checkpoint.json" (anything by that name) or a folder "records".
bool IsLegacyAistatsDir(const std::filesystem::path& dir);

struct MoveOutcome {
  std::int64_t copied = 0;
  Status status;
};
// Copies every file under legacy/records to the same place under
// stats/records unless a file is there already.
MoveOutcome MoveRecords(const std::filesystem::path& legacy, const std::filesystem::path& stats_dir);

// Adds every counter of `from` to `into`, view by view.
void MergeCheckpoint(Checkpoint& into, const Checkpoint& from);

struct FSToDBOutcome {
  std::int64_t moved = 0;  // records saved
  Status status;
};
FSToDBOutcome MigrateFSToDB(const std::filesystem::path& stats_dir, persist::Persist& store);

}  // namespace quillnest::aistats

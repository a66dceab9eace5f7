// The two start-up migrations of the usage statistics: legacy
// per-workspace folders into the statistics folder, and the statistics
// folder's files into the store.
#include "pkg/actor/aistats/migrate/migrate.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/aistats/costs/cost_index.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/atomic_file.h"
#include "pkg/persist/encoding.h"

namespace quillnest::aistats {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
using zarvo::transport::ValueRef;

ZARVO_RECORD_DEFINE(LegacyMerged, "aistats", ZARVO_FIELD(Folders, "Folders", R"(json:"folders")"));

ZARVO_RECORD_DEFINE(MigrationProgress, "aistats", ZARVO_FIELD(Records, "Records", R"(json:"records")"),
                    ZARVO_FIELD(Checkpoint, "Checkpoint", R"(json:"checkpoint")"));

namespace {

const bool kTrue = true;

zb::Error Wrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

zb::Error FsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return zb::Error(fmt::format("{} {}: {}", op, p.string(), ec.message()));
}

Result<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return zb::Fail(fmt::format("open {}: cannot read", p.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return zb::Fail(fmt::format("read {}: cannot read", p.string()));
  return bytes;
}

// Whether the store holds a document of that name. One it cannot read
// counts as held, so that a migration never writes over it.
bool Holds(persist::Persist& store, std::string_view name) {
  zarvo::schema::RawJSON raw;
  Status st = store.Load(name, raw);
  return st || !st.error().Is(persist::ErrStateNotExist);
}

// The regular files below `root`, in name order; a missing root has none.
Result<std::vector<fs::path>> FilesBelow(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return zb::Fail(FsError("walk", root, ec));
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) out.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return zb::Fail(FsError("walk", root, ec));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool IsLegacyAistatsDir(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(dir / kCheckpointFile, ec).type() != fs::file_type::not_found && !ec) return true;
  return fs::is_directory(dir / "records", ec);
}

void MergeCheckpoint(Checkpoint& into, const Checkpoint& from) {
  into.Workspace = AddCounters(into.Workspace, from.Workspace);
  auto add = [](CounterMap& to, const CounterMap& src) {
    for (const auto& [key, c] : src) to[key] = AddCounters(to[key], c);
  };
  add(into.WorkspaceMap, from.WorkspaceMap);
  add(Present(into.Session), OrEmpty(from.Session));
  add(Present(into.Project), OrEmpty(from.Project));
  add(into.Agent, from.Agent);
  add(into.Provider, from.Provider);
  add(into.Model, from.Model);
}

MoveOutcome MoveRecords(const fs::path& legacy, const fs::path& stats_dir) {
  MoveOutcome out;
  const fs::path from = legacy / "records";
  Result<std::vector<fs::path>> files = FilesBelow(from);
  if (!files) {
    out.status = zb::Fail(files.error());
    return out;
  }
  for (const fs::path& file : *files) {
    const fs::path target = stats_dir / "records" / file.lexically_relative(from);
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      out.status = zb::Fail(FsError("mkdir", target.parent_path(), ec));
      return out;
    }
    fs::permissions(target.parent_path(), fs::perms(0755), ec);
    Result<std::string> bytes = ReadFile(file);
    if (!bytes) {
      out.status = zb::Fail(bytes.error());
      return out;
    }
    if (Status st = persist::WriteFileAtomic(target.string(), *bytes, 0644); !st) {
      out.status = st;
      return out;
    }
    ++out.copied;
  }
  return out;
}

LegacyOutcome MigrateLegacyWorkspaces(const fs::path& stats_dir, persist::Persist& store) {
  LegacyOutcome out;
  const fs::path parent = stats_dir.parent_path();
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) out.status = zb::Fail(FsError("readdir", parent, ec));
    return out;
  }
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && it->path().filename() != stats_dir.filename()) folders.push_back(it->path());
  }
  if (ec) {
    out.status = zb::Fail(FsError("readdir", parent, ec));
    return out;
  }
  std::sort(folders.begin(), folders.end());

  // Which checkpoints earlier starts added. Unknown means none is added
  // now: counting one twice is worse than counting it at a later start.
  LegacyMerged merged_before;
  Status memory = persist::LoadOrZero(store, kLegacyMergedKey, merged_before);
  const std::set<std::string, std::less<>> done(merged_before.Folders.begin(), merged_before.Folders.end());

  Checkpoint merged;
  std::vector<std::string> newly;
  for (const fs::path& folder : folders) {
    if (!IsLegacyAistatsDir(folder)) continue;
    MoveOutcome moved = MoveRecords(folder, stats_dir);
    if (!moved.status) {
      ++out.failed;
      continue;
    }
    out.moved += moved.copied;
    const std::string name = folder.filename().string();
    if (!memory || done.contains(name)) continue;
    std::error_code exists_ec;
    if (!fs::exists(folder / kCheckpointFile, exists_ec)) continue;
    Result<Checkpoint> cp = LoadCheckpointFS(folder.string());
    if (!cp) continue;
    MergeCheckpoint(merged, *cp);
    newly.push_back(name);
  }
  if (!memory) {
    out.status = memory;
    return out;
  }
  if (newly.empty()) return out;
  if (Result<Checkpoint> own = LoadCheckpointFS(stats_dir.string()); own) MergeCheckpoint(merged, *own);
  if (Status st = WriteCheckpointFS(stats_dir.string(), merged); !st) {
    out.status = st;
    return out;
  }
  merged_before.Folders.insert(merged_before.Folders.end(), newly.begin(), newly.end());
  out.status = store.Save(kLegacyMergedKey, merged_before);
  return out;
}

FSToDBOutcome MigrateFSToDB(const fs::path& stats_dir, persist::Persist& store) {
  FSToDBOutcome out;
  bool migrated = false;
  if (Status st = store.Load(kMigratedKey, migrated); !st) {
    if (!st.error().Is(persist::ErrStateNotExist)) {
      out.status = zb::Fail(Wrapped(msg::kCheckMigrationMarker, st.error()));
      return out;
    }
  } else if (migrated) {
    return out;
  }
  MigrationProgress progress;
  if (Status st = persist::LoadOrZero(store, kMigratingKey, progress); !st) {
    out.status = zb::Fail(Wrapped(msg::kCheckMigrationMarker, st.error()));
    return out;
  }
  // A failed step leaves what it saved for the next start's repeat.
  auto fail = [&](zb::Error e) {
    (void)store.Save(kMigratingKey, progress);
    out.status = zb::Fail(std::move(e));
    return out;
  };
  std::set<std::string, std::less<>> saved(progress.Records.begin(), progress.Records.end());

  Result<std::vector<fs::path>> files = FilesBelow(stats_dir / "records");
  if (!files) return fail(Wrapped(msg::kMigrateRecords, files.error()));
  for (const fs::path& file : *files) {
    if (!file.filename().string().ends_with(".json")) continue;
    Result<std::string> bytes = ReadFile(file);
    if (!bytes) continue;
    domain::AIStatsRecord r;
    if (Status st = persist::Decode(*bytes, ValueRef::Of(r)); !st) continue;
    const std::string key = RecordKey(r);
    // Saved by an earlier try, perhaps rolled up and deleted since; or
    // present already (the file backend's own records).
    if (saved.contains(key) || Holds(store, key)) continue;
    if (Status st = store.Save(key, r); !st) {
      return fail(zb::Error::Wrap(fmt::format(fmt::runtime(msg::kMigrateRecord), r.ID, st.error().Text()), st.error()));
    }
    if (Status st = store.Save(MonthMarkerKey(RecordMonth(r)), kTrue); !st) {
      return fail(Wrapped(msg::kMigrateMonthMarker, st.error()));
    }
    progress.Records.push_back(key);
    saved.insert(key);
    ++out.moved;
  }

  // A checkpoint the store holds counts records received since; the
  // file's older totals never replace it.
  std::error_code ec;
  if (!progress.Checkpoint && !Holds(store, kCheckpointKey) && fs::exists(stats_dir / kCheckpointFile, ec)) {
    if (Result<Checkpoint> cp = LoadCheckpointFS(stats_dir.string()); cp) {
      if (Status st = store.Save(kCheckpointKey, *cp); !st) return fail(Wrapped(msg::kMigrateCheckpoint, st.error()));
      progress.Checkpoint = true;
    }
  }

  // Rates configured since stay; the file's rate goes to the name the
  // cost index gives it today.
  fs::directory_iterator costs(stats_dir / "costs", ec);
  if (!ec) {
    for (; costs != fs::directory_iterator(); costs.increment(ec)) {
      std::error_code type_ec;
      if (costs->is_directory(type_ec) || !costs->path().filename().string().ends_with(".json")) continue;
      Result<std::string> bytes = ReadFile(costs->path());
      if (!bytes) continue;
      domain::AIStatsCostRate rate;
      if (Status st = persist::Decode(*bytes, ValueRef::Of(rate)); !st) continue;
      const std::string name = RateDocumentName(rate.Provider, rate.Model);
      if (Holds(store, name) || Holds(store, LegacyRateDocumentName(rate.Provider, rate.Model))) continue;
      (void)store.Save(name, rate);
    }
  }

  if (Status st = store.Save(kMigratedKey, kTrue); !st) return fail(Wrapped(msg::kWriteMigrationMarker, st.error()));
  (void)store.Delete(kMigratingKey);
  return out;
}

}  // namespace quillnest::aistats

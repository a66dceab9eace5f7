// The running usage totals: overall and per workspace, session, project,
// agent, provider and "provider/model", each an AIStatsCounters. The totals
// are held in memory as the checkpoint record itself, so the document
// written with each record is the live totals, encoded without a copy.
//
// A Checkpoint has no lock of its own: its owner guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aistats/store/record_view.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"
#include "zarvo/base/node_pool.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aistats {

using zarvo::base::Result;
using zarvo::base::Status;

namespace msg {
inline constexpr std::string_view kLoadCheckpoint = "aistats: load checkpoint: {}";
inline constexpr std::string_view kSaveCheckpoint = "aistats: save checkpoint: {}";
inline constexpr std::string_view kDecodeCheckpoint = "aistats: decode checkpoint: {}";
inline constexpr std::string_view kMkdirCheckpoint = "aistats: mkdir checkpoint: {}";
inline constexpr std::string_view kMarshalCheckpoint = "aistats: marshal checkpoint: {}";
inline constexpr std::string_view kWriteCheckpoint = "aistats: write checkpoint: {}";
}  // namespace msg

// The older checkpoint file, in the statistics folder.
inline constexpr std::string_view kCheckpointFile = "checkpoint.json";

// The totals of one scope by id. The per-session map gains an entry with
// each new session for as long as the program runs, so its nodes come from
// a pool of their own: made one by one among a turn's passing data, each
// would keep a page of the heap resident after that data was freed.
using CounterMap = std::map<std::string, domain::AIStatsCounters, std::less<std::string>,
                            zarvo::base::NodePoolAllocator<std::pair<const std::string, domain::AIStatsCounters>>>;

// The totals, and their stored form (JSON keys "workspace", "workspaceMap",
// "session", "project", "agent", "provider", "model"; "workspaceMap" and
// "agent" are left out when empty). Totals always hold every map; the views
// of a monthly rollup keep no per-session or per-project totals, and their
// "session" and "project" are absent (written null) rather than empty.
struct Checkpoint {
  domain::AIStatsCounters Workspace;
  CounterMap WorkspaceMap;
  std::optional<CounterMap> Session = CounterMap{};
  std::optional<CounterMap> Project = CounterMap{};
  CounterMap Agent;
  CounterMap Provider;
  CounterMap Model;
};
ZARVO_RECORD_DECLARE(Checkpoint);

// A view map that may be absent: made present (empty) to be added to, or
// read as empty.
inline CounterMap& Present(std::optional<CounterMap>& map) {
  if (!map) map.emplace();
  return *map;
}
inline const CounterMap& OrEmpty(const std::optional<CounterMap>& map) {
  static const CounterMap kEmpty;
  return map ? *map : kEmpty;
}

// The checkpoint is written at most once a second; each record saved in
// between leaves its key as one small document of the checkpoint's tail,
// "tail/<generation>/<n>", and a start counts those on top of the
// checkpoint. Writing a checkpoint starts the next generation in the same
// batch ("tail" holds {"generation": n}), so an older generation's entries,
// removed afterwards, are never counted again.
struct CheckpointTail {
  std::int64_t Generation = 0;
};
ZARVO_RECORD_DECLARE(CheckpointTail);

// "tail/<generation>/<n>" and the prefix of a generation's entries.
std::string TailEntryKey(std::int64_t generation, std::int64_t n);
std::string TailPrefix(std::int64_t generation);

// One record's contribution: one request, one error when it stopped with
// "error" or "aborted" or carries an error message, its positive latency,
// and its usage's tokens and costs as reported.
domain::AIStatsCounters RecordToCounters(const RecordView& record);
domain::AIStatsCounters RecordToCounters(const domain::AIStatsRecord& record);
domain::AIStatsCounters AddCounters(const domain::AIStatsCounters& a, const domain::AIStatsCounters& b);

// Adds the record to the overall totals and to the entry of each of its
// non-empty ids; to "provider/model" only when both are set.
void Apply(Checkpoint& totals, const domain::AIStatsRecord& record);
// The totals of a scope; zeros for a missing entry. "workspace" with an
// empty id and any unknown scope give the overall totals.
domain::AIStatsCounters Query(const Checkpoint& totals, std::string_view scope, std::string_view id);

// The store document "checkpoint"; a missing one gives empty totals.
Result<Checkpoint> LoadCheckpoint(persist::Persist& store);
Status SaveCheckpoint(persist::Persist& store, const Checkpoint& totals);
// The totals as they stood at the last save: the checkpoint, then every
// record its tail names (one deleted since is skipped). `tail` receives the
// stored generation, `entries` how many entries it has.
Result<Checkpoint> LoadTotals(persist::Persist& store, CheckpointTail& tail, std::int64_t& entries);
// Adds to `totals` every record the tail of `generation` names (one deleted
// since is skipped); `entries` receives how many entries it has.
Status ReplayTail(persist::Persist& store, std::int64_t generation, Checkpoint& totals, std::int64_t& entries);

// checkpoint.json in `dir`, indented by two spaces; a missing file gives
// empty totals.
Result<Checkpoint> LoadCheckpointFS(const std::string& dir);
Status WriteCheckpointFS(const std::string& dir, const Checkpoint& totals);

}  // namespace quillnest::aistats

// The usage totals: a record's contribution, applying it, reading a scope,
// and the checkpoint in the store and as the older file.
#include "pkg/actor/aistats/store/counters.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/atomic_file.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
using domain::AIStatsCounters;

// These JSON names are the stored format of both the store's checkpoint and the older file, so
// renaming one makes existing totals unreadable. workspaceMap and agent may be left out when
// empty; session and project have no such option.
ZARVO_RECORD_DEFINE(Checkpoint, "aistats", ZARVO_FIELD(Workspace, "Workspace", R"(json:"workspace")"),
                    ZARVO_FIELD(WorkspaceMap, "WorkspaceMap", R"(json:"workspaceMap,omitempty")"),
                    ZARVO_FIELD(Session, "Session", R"(json:"session")"),
                    ZARVO_FIELD(Project, "Project", R"(json:"project")"),
                    ZARVO_FIELD(Agent, "Agent", R"(json:"agent,omitempty")"),
                    ZARVO_FIELD(Provider, "Provider", R"(json:"provider")"),
                    ZARVO_FIELD(Model, "Model", R"(json:"model")"));

// Holds only the number of the current tail. The entries themselves lie under keys of their own,
// built by TailEntryKey.
ZARVO_RECORD_DEFINE(CheckpointTail, "aistats", ZARVO_FIELD(Generation, "Generation", R"(json:"generation")"));

// The number is padded to eight digits so that sorting by name is also sorting by number: entry 42
// of generation 3 ends in "/3/00000042".
std::string TailEntryKey(std::int64_t generation, std::int64_t n) {
  return fmt::format("{}/{}/{:08}", kTailKey, generation, n);
}
// Has no trailing slash. A caller that lists must add one, or generation 1 would also match the
// entries of generation 10.
std::string TailPrefix(std::int64_t generation) { return fmt::format("{}/{}", kTailKey, generation); }

namespace {

// The format is only known at run time and must hold a single placeholder for the cause's text;
// fmt reports a mismatch by throwing. The cause is handed on as well, not just its text.
zb::Error TotalsError(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

// Token counts arrive as the provider reports them, so a total is held at
// the range's end rather than wrapped into a negative one.
void SaturatingAdd(std::int64_t& into, std::int64_t v) {
  // The builtin stores the wrapped sum even when it reports overflow, so the value must be
  // replaced. An overflow can only happen in the direction of v, which is why its sign picks the
  // end: the maximum minus 5, plus 10, becomes the maximum.
  if (__builtin_add_overflow(into, v, &into)) {
    into = v < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
}

// A counter added to the type must be added here and in RecordToCounters, or it stays out of the
// totals without any error. The costs are summed plainly, without the clamp.
void AddInto(AIStatsCounters& into, const AIStatsCounters& c) {
  SaturatingAdd(into.RequestCount, c.RequestCount);
  SaturatingAdd(into.ErrorCount, c.ErrorCount);
  SaturatingAdd(into.LatencySumMs, c.LatencySumMs);
  SaturatingAdd(into.InputTokens, c.InputTokens);
  SaturatingAdd(into.OutputTokens, c.OutputTokens);
  SaturatingAdd(into.TotalTokens, c.TotalTokens);
  SaturatingAdd(into.CacheCreationInputTokens, c.CacheCreationInputTokens);
  SaturatingAdd(into.CacheReadInputTokens, c.CacheReadInputTokens);
  SaturatingAdd(into.ReasoningTokens, c.ReasoningTokens);
  into.CostInput += c.CostInput;
  into.CostOutput += c.CostOutput;
  into.CostCacheRead += c.CostCacheRead;
  into.CostCacheWrite += c.CostCacheWrite;
  into.CostTotal += c.CostTotal;
}

void AddTo(CounterMap& map, const std::string& key, const AIStatsCounters& c) {
  // A record without this id gets no entry in the breakdown, so a breakdown may add up to less
  // than the workspace total.
  if (!key.empty()) AddInto(map[key], c);
}

// An unknown id gives zero counters and adds no entry.
AIStatsCounters Lookup(const CounterMap& map, std::string_view id) {
  auto it = map.find(std::string(id));
  return it == map.end() ? AIStatsCounters{} : it->second;
}

}  // namespace

AIStatsCounters RecordToCounters(const domain::AIStatsRecord& r) { return RecordToCounters(RecordView::Of(r)); }

AIStatsCounters RecordToCounters(const RecordView& r) {
  AIStatsCounters c;
  c.RequestCount = 1;
  // One record is at most one error, even when it has both a failing stop reason and a message; a
  // message alone is enough.
  c.ErrorCount = (r.StopReason == "error" || r.StopReason == "aborted" || !r.ErrorMessage.empty()) ? 1 : 0;
  // A missing or negative latency adds nothing to the sum, while the request itself still counts.
  c.LatencySumMs = r.LatencyMs > 0 ? r.LatencyMs : 0;
  if (r.Usage) {
    const domain::UsageData& u = *r.Usage;
    c.InputTokens = u.InputTokens;
    c.OutputTokens = u.OutputTokens;
    c.TotalTokens = u.TotalTokens;
    c.CacheCreationInputTokens = u.CacheCreationInputTokens;
    c.CacheReadInputTokens = u.CacheReadInputTokens;
    c.ReasoningTokens = u.ReasoningTokens;
    c.CostInput = u.CostInput;
    c.CostOutput = u.CostOutput;
    c.CostCacheRead = u.CostCacheRead;
    c.CostCacheWrite = u.CostCacheWrite;
    c.CostTotal = u.CostTotal;
  }
  return c;
}

// Leaves both arguments unchanged and has the same clamping as the totals.
AIStatsCounters AddCounters(const AIStatsCounters& a, const AIStatsCounters& b) {
  AIStatsCounters out = a;
  AddInto(out, b);
  return out;
}

// Adds one record to the overall total and to each breakdown it has an id for. Nothing here
// notices a repeated record, so the caller must apply each one once.
void Apply(Checkpoint& totals, const domain::AIStatsRecord& r) {
  const AIStatsCounters c = RecordToCounters(r);
  AddInto(totals.Workspace, c);
  AddTo(totals.WorkspaceMap, r.WorkspaceID, c);
  AddTo(Present(totals.Session), r.SessionID, c);
  AddTo(Present(totals.Project), r.ProjectID, c);
  AddTo(totals.Agent, r.AgentID, c);
  AddTo(totals.Provider, r.Provider, c);
  // Both parts are needed for the key. Since a model name may itself contain a slash, "router" and
  // "meta/llama" give "router/meta/llama", so the key cannot be split at just any slash.
  if (!r.Provider.empty() && !r.Model.empty()) AddInto(totals.Model[r.Provider + "/" + r.Model], c);
}

// An unknown id yields zeros, but an unknown scope falls through to the workspace total. For the
// model scope the id is the joined "provider/model" key, not the model name alone.
AIStatsCounters Query(const Checkpoint& t, std::string_view scope, std::string_view id) {
  if (scope == "workspace") return id.empty() ? t.Workspace : Lookup(t.WorkspaceMap, id);
  if (scope == "project") return Lookup(OrEmpty(t.Project), id);
  if (scope == "session") return Lookup(OrEmpty(t.Session), id);
  if (scope == "agent") return Lookup(t.Agent, id);
  if (scope == "provider") return Lookup(t.Provider, id);
  if (scope == "model") return Lookup(t.Model, id);
  return t.Workspace;
}

Result<Checkpoint> LoadCheckpoint(persist::Persist& store) {
  Checkpoint cp;
  if (Status st = store.Load(kCheckpointKey, cp); !st) {
    // A store without a checkpoint is a normal first start and gives empty totals; any other
    // failure is passed on, so that it is not mistaken for having no usage.
    if (st.error().Is(persist::ErrStateNotExist)) return Checkpoint{};
    return zb::Fail(TotalsError(msg::kLoadCheckpoint, st.error()));
  }
  return cp;
}

// Rebuilds the current totals as the checkpoint plus the records noted in the tail since then. If
// the checkpoint cannot be loaded, tail and entries keep the caller's values; if the replay fails,
// the partly filled totals are dropped.
Result<Checkpoint> LoadTotals(persist::Persist& store, CheckpointTail& tail, std::int64_t& entries) {
  Result<Checkpoint> totals = LoadCheckpoint(store);
  if (!totals) return totals;
  tail = CheckpointTail{};
  entries = 0;
  if (Status st = persist::LoadOrZero(store, kTailKey, tail); !st) {
    return zb::Fail(TotalsError(msg::kLoadCheckpoint, st.error()));
  }
  if (Status st = ReplayTail(store, tail.Generation, *totals, entries); !st) return zb::Fail(st.error());
  return totals;
}

// Adds to the totals it is given and does not clear them first. On an error they may already
// contain some of the entries, so the caller must not go on using them.
Status ReplayTail(persist::Persist& store, std::int64_t generation, Checkpoint& totals, std::int64_t& entries) {
  entries = 0;
  persist::Lister* lister = persist::As<persist::Lister>(store);
  // A store that cannot list names has no tail to replay, which leaves the checkpoint as it is.
  if (lister == nullptr) return {};
  Result<std::vector<std::string>> names = lister->List(TailPrefix(generation) + "/");
  if (!names) return zb::Fail(TotalsError(msg::kLoadCheckpoint, names.error()));
  for (const std::string& name : *names) {
    std::string key;
    domain::AIStatsRecord r;
    // An entry holds the key of a raw record and not the record itself, so it takes two loads.
    Status st = store.Load(name, key);
    if (st) st = store.Load(key, r);
    if (!st) {
      // An entry or its record may be gone, for instance after a round has deleted the raw record.
      // It is skipped, since failing here would block the totals altogether.
      if (st.error().Is(persist::ErrStateNotExist)) continue;
      return zb::Fail(TotalsError(msg::kLoadCheckpoint, st.error()));
    }
    Apply(totals, r);
    ++entries;
  }
  // Skipped entries count too: with 5 names and one missing record the loop reaches 4, and the
  // result is 5.
  entries = std::max<std::int64_t>(entries, static_cast<std::int64_t>(names->size()));
  return {};
}

// Writes the checkpoint alone. LoadTotals adds the current tail on top, so a caller that saves
// totals including the tail's records must also move to another generation, or they are counted
// twice.
Status SaveCheckpoint(persist::Persist& store, const Checkpoint& totals) {
  if (Status st = store.Save(kCheckpointKey, totals); !st)
    return zb::Fail(TotalsError(msg::kSaveCheckpoint, st.error()));
  return {};
}

Result<Checkpoint> LoadCheckpointFS(const std::string& dir) {
  const std::filesystem::path path = std::filesystem::path(dir) / kCheckpointFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only an absent file means empty totals. A file that exists but cannot be opened is an error,
    // so that old totals are not silently taken as zero.
    if (errno == ENOENT) return Checkpoint{};
    return zb::Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return zb::Fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  Checkpoint cp;
  if (Status st = zarvo::transport::UnmarshalJSON(bytes, cp); !st) {
    return zb::Fail(TotalsError(msg::kDecodeCheckpoint, st.error()));
  }
  return cp;
}

Status WriteCheckpointFS(const std::string& dir, const Checkpoint& totals) {
  std::error_code ec;
  // With the error code overload a failure is returned and not thrown, and a directory that
  // already exists is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return zb::Fail(TotalsError(msg::kMkdirCheckpoint, zb::Error(ec.message())));
  zarvo::transport::JSONWriteOptions options;
  options.indent = true;
  // Encoding comes before the file is touched, so totals that cannot be encoded leave the previous
  // file as it was.
  Result<std::string> json = zarvo::transport::MarshalJSON(totals, options);
  if (!json) return zb::Fail(TotalsError(msg::kMarshalCheckpoint, json.error()));
  const std::string path = (std::filesystem::path(dir) / kCheckpointFile).string();
  if (Status st = persist::WriteFileAtomic(path, *json, 0644); !st) {
    return zb::Fail(TotalsError(msg::kWriteCheckpoint, st.error()));
  }
  return {};
}

}  // namespace quillnest::aistats
